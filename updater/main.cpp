// Process entry: mode selection. (Filled in with the host spine.)
int main() { return 1; }

/* Overruns a local buffer by as much as its argument is long: with the stack protector, the
 * program's own failure handler must end the process before smash() returns. */
#include <stdio.h>
#include <string.h>

static __attribute__((noinline)) void smash(const char* text) {
  char buffer[8];
  strcpy(buffer, text);
  printf("%s\n", buffer);
}

int main(int argc, char** argv) {
  smash(argc > 1 ? argv[1] : "short");
  printf("returned\n");
  return 0;
}

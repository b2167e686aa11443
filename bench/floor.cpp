// The floor of the status round trip: the least a native-messaging host can do. It reads one
// frame (four-byte little-endian length, then the body) from standard input and writes one
// fixed frame to standard output. Built by the benchmark with the same compiler as the helper.
#include <cstdint>
#include <cstdio>
#include <string>

int main() {
  unsigned char header[4];
  if (std::fread(header, 1, 4, stdin) != 4) return 1;
  const std::uint32_t length =
      header[0] | header[1] << 8 | header[2] << 16 | static_cast<std::uint32_t>(header[3]) << 24;
  std::string body(length, '\0');
  if (std::fread(body.data(), 1, length, stdin) != length) return 1;
  static const char reply[] = "{\"state\":\"ready\"}";
  const std::uint32_t size = sizeof reply - 1;
  const unsigned char out[4] = {static_cast<unsigned char>(size), 0, 0, 0};
  std::fwrite(out, 1, 4, stdout);
  std::fwrite(reply, 1, size, stdout);
  return 0;
}

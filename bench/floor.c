/* The floor of the status round trip: the least a native-messaging host can do, using nothing
 * of the C library but read, write and exit. It reads one frame (four-byte little-endian length,
 * then the body) from standard input and writes one fixed frame, {"state":"ready"}, to standard
 * output. Built by the benchmark with the system's C compiler, and with the MinGW one for the
 * Wine figures (where standard input and output must also be switched to binary mode, as any
 * Windows host must). */
#include <stdlib.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

static int read_all(unsigned char *into, unsigned long size) {
  while (size > 0) {
    const int chunk = size > 65536 ? 65536 : (int)size;
    const int got = (int)read(0, into, chunk);
    if (got <= 0) return 0;
    into += got;
    size -= (unsigned long)got;
  }
  return 1;
}

/* The body is read and dropped in pieces: a host must consume the whole frame, and a 64 KiB
 * buffer on the stack needs no allocator. */
static int skip(unsigned long size) {
  unsigned char buffer[65536];
  while (size > 0) {
    const unsigned long chunk = size > sizeof buffer ? sizeof buffer : size;
    if (!read_all(buffer, chunk)) return 0;
    size -= chunk;
  }
  return 1;
}

int main(void) {
  static const char reply[] = "\x11\0\0\0{\"state\":\"ready\"}";
  unsigned char header[4];
  unsigned long length;
#ifdef _WIN32
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
#endif
  if (!read_all(header, 4)) exit(1);
  length =
      header[0] | header[1] << 8 | (unsigned long)header[2] << 16 | (unsigned long)header[3] << 24;
  if (!skip(length)) exit(1);
  if (write(1, reply, sizeof reply - 1) != (int)(sizeof reply - 1)) exit(1);
  exit(0);
}

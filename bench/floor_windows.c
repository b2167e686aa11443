/* The floor of the status round trip on Windows: the least a native-messaging host can do
 * there. It reads one frame (four-byte little-endian length, then the body) from the standard
 * input handle and writes one fixed frame, {"state":"ready"}, to the standard output handle,
 * with nothing but GetStdHandle, ReadFile, WriteFile and ExitProcess: no C runtime, no other
 * DLL. Built by the benchmark with the same MinGW toolchain as the program:
 *   x86_64-w64-mingw32-gcc -O2 -nostdlib -e floorEntry floor_windows.c -lkernel32
 */
#include <windows.h>

static int readAll(HANDLE in, unsigned char *into, DWORD size) {
  while (size > 0) {
    DWORD got = 0;
    if (!ReadFile(in, into, size, &got, NULL) || got == 0) return 0;
    into += got;
    size -= got;
  }
  return 1;
}

void floorEntry(void) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  unsigned char header[4];
  static unsigned char buffer[65536];
  if (!readAll(in, header, 4)) ExitProcess(1);
  DWORD size = header[0] | header[1] << 8 | header[2] << 16 | (DWORD)header[3] << 24;
  while (size > 0) {
    DWORD chunk = size > sizeof buffer ? sizeof buffer : size;
    if (!readAll(in, buffer, chunk)) ExitProcess(1);
    size -= chunk;
  }
  static const char reply[] = "\x11\0\0\0{\"state\":\"ready\"}";
  DWORD written = 0;
  const DWORD total = sizeof reply - 1;
  if (!WriteFile(out, reply, total, &written, NULL) || written != total) ExitProcess(1);
  ExitProcess(0);
}

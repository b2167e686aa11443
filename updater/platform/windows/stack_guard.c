/* The stack protector's reference value and its failure handler, for every Windows program of
 * the project (linked into each of them by cmake/hardening.cmake).
 *
 * The toolchain's support library would set the value in a static constructor through
 * CryptAcquireContext and CryptGenRandom, which map the RSA provider and with it crypt32,
 * user32, gdi32 and imm32 at every start, a host's `status` included. That library is not
 * linked: the program's process entry (platform/windows/system_libraries.cpp) draws the value
 * from the system's generator before the first protected frame exists. Test programs keep the
 * fixed value below. Compiled without the stack protector itself. */
#include <windows.h>

#include <stdint.h>

uintptr_t __stack_chk_guard = 0x5d2c7a1e93b4f068u;

__declspec(noreturn) void __stack_chk_fail(void) {
  static const char kMessage[] = "*** stack smashing detected ***: terminated\r\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), kMessage, sizeof kMessage - 1, &written, NULL);
  /* __fastfail(FAST_FAIL_STACK_COOKIE_CHECK_FAILURE): ends the process at once, without running
   * any handler that the corrupted stack could have redirected. */
  __asm__ volatile("int $0x29" : : "c"(2u));
  TerminateProcess(GetCurrentProcess(), 0xC0000409u); /* STATUS_STACK_BUFFER_OVERRUN */
  __builtin_unreachable();
}

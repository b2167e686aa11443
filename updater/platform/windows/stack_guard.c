/* The stack protector's reference value and its failure handler, for every Windows program of
 * the project (linked into each of them by cmake/hardening.cmake).
 *
 * The toolchain's support library would set the value in a static constructor through
 * CryptAcquireContext and CryptGenRandom, which map the RSA provider and with it crypt32,
 * user32, gdi32 and imm32 at every start, a host's `status` included. That library is not
 * linked: the program's process entry (platform/windows/system_libraries.cpp) calls
 * lumaretDrawStackGuard() before the first protected frame exists. Test programs keep the fixed
 * value below. Compiled without the stack protector itself.
 *
 * The value is drawn without any DLL beyond kernel32, so that a start maps nothing more (the
 * system's generator, RtlGenRandom, lives in advapi32, which a `status` otherwise never needs):
 * the processor's hardware generator where it has one, mixed with what the system's own
 * fallback for such values uses (the performance counter, the time, process and thread IDs,
 * and addresses that address-space randomisation moves). */
#include <windows.h>

#include <cpuid.h>
#include <stdint.h>

uintptr_t __stack_chk_guard = 0x5d2c7a1e93b4f068u;

/* The 64-bit finaliser of SplitMix64: every input bit reaches every output bit. */
static uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

__attribute__((target("rdrnd"))) static int hardwareRandom(uint64_t* out) {
  unsigned long long value = 0;
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (__builtin_ia32_rdrand64_step(&value)) {
      *out = value;
      return 1;
    }
  }
  return 0;
}

void lumaretDrawStackGuard(void) {
  uint64_t value = 0;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_RDRND)) {
    uint64_t hardware = 0;
    if (hardwareRandom(&hardware)) value = hardware;
  }
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  uint64_t other = (uint64_t)counter.QuadPart;
  other = mix(other ^ ((uint64_t)now.dwHighDateTime << 32 | now.dwLowDateTime));
  other = mix(other ^ ((uint64_t)GetCurrentProcessId() << 32 | GetCurrentThreadId()));
  other = mix(other ^ (uint64_t)(uintptr_t)&counter ^ (uint64_t)(uintptr_t)&__stack_chk_guard);
  other = mix(other ^ __builtin_ia32_rdtsc());
  value = mix(value ^ other);
  if (value != 0) __stack_chk_guard = (uintptr_t)value;
}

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

// Environment and process facts on Windows.
#include <windows.h>
// After windows.h, which it needs:
#include <bcrypt.h>

#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/platform.h"
#include "platform/windows/win_util.h"

namespace lumaret::platform {

std::string envVar(const char* name) {
  std::wstring wname;
  if (!win::toWide(name, wname)) return {};
  std::wstring buf(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};  // unset, or set to nothing
    if (n < buf.size()) {
      buf.resize(n);
      return win::fromWide(buf);
    }
    buf.resize(n);
  }
}

Status setEnvVar(const char* name, std::string_view value) {
  std::wstring wname, wvalue;
  if (!win::toWide(name, wname) || !win::toWide(value, wvalue)) {
    return fail(win::invalidArgument("setenv", name));
  }
  if (!SetEnvironmentVariableW(wname.c_str(), value.empty() ? nullptr : wvalue.c_str())) {
    DWORD code = GetLastError();
    if (value.empty() && code == ERROR_ENVVAR_NOT_FOUND) return ok();
    return fail(win::sysError("setenv", name, code));
  }
  return ok();
}

std::string defaultStateBase() { return envVar("LOCALAPPDATA"); }

std::vector<std::string> commandLineArguments(int, char**) {
  return splitWindowsCommandLine(win::fromWide(GetCommandLineW()));
}

Result<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail(win::lastError("GetModuleFileName", "executable"));
    if (n < buf.size()) {
      buf.resize(n);
      // Started through a "\\?\" path, the system reports it with the prefix; the path goes
      // into the host manifest and messages, so it is given in its plain form.
      return withoutExtendedPrefix(win::fromWide(buf));
    }
    if (buf.size() >= 32768)
      return fail(win::sysError("GetModuleFileName", "executable", ERROR_INSUFFICIENT_BUFFER));
    buf.resize(buf.size() * 2);
  }
}

std::uint32_t randomU32() {
  std::uint32_t v = 0;
  if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&v), sizeof v,
                      BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    // Temporary names only need to differ; mix the clock and a counter as a last resort.
    static std::uint32_t counter = 0;
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    v = static_cast<std::uint32_t>(t.QuadPart) ^ (GetCurrentProcessId() << 16) ^ ++counter;
  }
  return v;
}

std::int64_t unixNanos() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  std::int64_t ticks = (static_cast<std::int64_t>(ft.dwHighDateTime) << 32) |
                       static_cast<std::int64_t>(ft.dwLowDateTime);
  constexpr std::int64_t kEpochDifference = 116'444'736'000'000'000;  // 1601 to 1970, in 100 ns
  return (ticks - kEpochDifference) * 100;
}

}  // namespace lumaret::platform

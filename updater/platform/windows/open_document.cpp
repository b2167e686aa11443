// Opening a file in the user's default program through the shell's file protocol handler.
#include <string>

#include "platform/platform.h"
#include "platform/windows/win_util.h"

namespace lumaret::platform {
namespace {

/// rundll32.exe hands url.dll's handler its argument in the ANSI code page, where a name such as
/// "完成安装-….html" turns into question marks on a system whose code page lacks those letters.
/// Such a path is passed in its short (8.3) form when the volume has one; otherwise as it is.
std::string ansiSafePath(std::string_view path) {
  std::wstring wide;
  if (!win::toWide(path, wide)) return std::string(path);
  BOOL lossy = FALSE;
  if (WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), -1, nullptr, 0, nullptr,
                          &lossy) > 0 &&
      !lossy) {
    return std::string(path);
  }
  const DWORD needed = GetShortPathNameW(wide.c_str(), nullptr, 0);
  if (needed == 0) return std::string(path);
  std::wstring shortPath(needed, L'\0');
  const DWORD written = GetShortPathNameW(wide.c_str(), shortPath.data(), needed);
  if (written == 0 || written >= needed) return std::string(path);
  shortPath.resize(written);
  lossy = FALSE;
  if (WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, shortPath.c_str(), -1, nullptr, 0, nullptr,
                          &lossy) == 0 ||
      lossy) {
    return std::string(path);
  }
  return win::fromWide(shortPath);
}

}  // namespace

Status openDocument(std::string_view path) {
  // No pipes: the viewer that rundll32 starts would inherit them and keep them open.
  ProcessOptions options;
  options.captureStdout = false;
  options.discardStderr = true;
  auto result =
      runProcess("rundll32.exe", {"url.dll,FileProtocolHandler", ansiSafePath(path)}, options);
  if (!result) return fail(result.error());
  if (result->exitCode != 0) return fail("exit status " + std::to_string(result->exitCode));
  return ok();
}

}  // namespace lumaret::platform

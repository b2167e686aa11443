// Removing the program file this process runs from, on Windows.
//
// Windows refuses to delete a file that a running program maps as its image, but lets it be
// renamed (the image is opened with delete sharing), even by the running program itself. So the
// file is moved out of its folder, which can then go, into the user's temporary folder, and a
// short-lived cmd.exe (started from the system folder, in the system folder) deletes it once
// this process has ended. Nothing here needs administrator
// rights (a removal scheduled for the next restart would).
//
// cmd.exe learns of the end through a pipe: it reads its standard input, whose only writer is
// this process; the system closes the write end when the process ends, and the read returns.
// The image may be unmapped a moment after the handles are closed, and another process (a host
// that a browser started from the same file) may map it for longer, so the deletion is retried
// about once a second for half a minute. A file still there after that stays in the temporary
// folder, which the system's own cleanup empties.
#include <windows.h>

#include <string>
#include <vector>

#include "core/path.h"
#include "platform/platform.h"
#include "platform/windows/win_util.h"

namespace lumaret::platform {
namespace {

using win::Handle;

/// The write end of the pipe that cmd.exe waits on. Never closed: the system closes it when the
/// process ends, which is the signal.
HANDLE gEndSignal = nullptr;

/// The folder of `path` (UTF-8, Windows style), without the trailing separator.
std::string parentFolder(std::string_view path) {
  std::size_t slash = path.find_last_of("\\/");
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

/// The user's temporary folder (TMP, TEMP, USERPROFILE or the Windows folder, as the system
/// chooses it), without the trailing separator; empty when the system gives none.
std::string temporaryFolder() {
  wchar_t buffer[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  if (n == 0 || n > MAX_PATH) return {};
  std::string folder = win::fromWide(std::wstring_view(buffer, n));
  while (folder.size() > 3 && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  return folder;
}

/// The variable through which the remover learns the file's path: the path is never part of
/// a command line that cmd.exe parses, so no character of the user's folders can change it.
constexpr wchar_t kRemoveVariable[] = L"LUMARET_REMOVE_FILE";

/// Starts cmd.exe to delete the file `path` once this process has ended. Every program it
/// runs comes from the system folder by its full path, and the system folder is its working
/// folder: cmd.exe looks for a program in its working folder before anywhere else, and the
/// temporary folder is writable by anything the user runs.
bool startRemover(const std::string& path) {
  wchar_t system[MAX_PATH];
  UINT n = GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return false;
  const std::wstring systemFolder(system, n);
  const std::wstring program = systemFolder + L"\\cmd.exe";
  const std::wstring ping = systemFolder + L"\\ping.exe";
  std::wstring widePath;
  if (!win::toWide(path, widePath)) return false;
  // Inherited by the child; this process ends right after.
  if (!SetEnvironmentVariableW(kRemoveVariable, widePath.c_str())) return false;
  const std::wstring file = L"\"%" + std::wstring(kRemoveVariable) + L"%\"";
  // "set /p" returns at the end of input; "ping -n 2" to loopback waits about a second. The
  // child's output goes to the null device, so nothing needs redirecting; the loop's body is one
  // parenthesised block without "@" before it, the one form that Wine's cmd.exe also parses.
  // /s: only the outermost quotes are taken off, the ones around the paths stay.
  std::wstring commandLine =
      L"cmd.exe /d /q /s /c \"set /p w= & for /l %i in (1,1,30) do (del /f /q " + file +
      L" & if exist " + file + L" \"" + ping + L"\" -n 2 127.0.0.1)\"";

  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, nullptr, 0)) return false;
  Handle childIn(readEnd), signal(writeEnd);
  if (!SetHandleInformation(childIn.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return false;
  Handle nullOut(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!nullOut.valid()) return false;

  // Only these two handles reach the child: no pipe of our caller's may stay open in it.
  win::InheritOnly attrs({childIn.get(), nullOut.get()});
  if (!attrs.ok()) return false;
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = childIn.get();
  si.StartupInfo.hStdOutput = nullOut.get();
  si.StartupInfo.hStdError = nullOut.get();
  si.lpAttributeList = attrs.list();
  PROCESS_INFORMATION pi{};
  // Out of our job where the job allows it, so that a console or terminal that ends its job
  // with us does not end the remover too; inside it otherwise.
  const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW;
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                      flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, systemFolder.c_str(),
                      &si.StartupInfo, &pi) &&
      !CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr,
                      systemFolder.c_str(), &si.StartupInfo, &pi)) {
    return false;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  gEndSignal = signal.release();
  return true;
}

}  // namespace

Status removeRunningProgramFile(std::string_view path) {
  std::wstring from;
  if (!win::toSystemPath(path, from)) return fail(win::invalidArgument("remove", path));
  const std::string name = "lumaret-updater-removed-" + std::to_string(randomU32()) + ".exe";
  // The temporary folder first; where it is on another volume (a move cannot cross volumes
  // without copying, and the copy's source could not be deleted), the folder above the file's.
  DWORD code = ERROR_PATH_NOT_FOUND;
  for (const std::string& folder : {temporaryFolder(), parentFolder(parentFolder(path))}) {
    if (folder.empty()) continue;
    std::wstring to;
    if (!win::toSystemPath(joinPath(folder, name), to)) continue;
    // Written through: the state folder's entry is gone for good once this returns.
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
      // If it cannot start, the file stays where it was moved.
      startRemover(joinPath(folder, name));
      return ok();
    }
    code = GetLastError();
  }
  return fail(win::sysError("remove", path, code));
}

}  // namespace lumaret::platform

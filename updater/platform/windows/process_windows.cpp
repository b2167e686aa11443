// Child processes on Windows: CreateProcessW with a command line quoted by the
// CommandLineToArgvW rules, and an explicit list of the only handles the child inherits.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/platform.h"
#include "platform/windows/win_util.h"

namespace lumaret::platform {
namespace {

using win::Handle;

Error startError(std::string_view program, DWORD code) {
  return win::sysError("start", program, code);
}

// An inheritable handle to the null device.
Handle openNull(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return Handle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                            0, nullptr));
}

// An inheritable duplicate of one of our standard handles (invalid when we have none).
Handle inheritableStd(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return Handle();
  HANDLE dup = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return Handle();
  }
  return Handle(dup);
}

/// The program file CreateProcessW is to run. A bare name (the system tools reg.exe,
/// rundll32.exe, powershell.exe) is looked up only in the system folder and its PowerShell
/// folder: the default search would try the folder of our own executable and the current folder
/// first, where a planted "reg.exe" beside a downloaded installer would run in its place. A name
/// with a folder part is used as given.
bool resolveProgram(std::string_view program, std::wstring& path) {
  if (!win::toWide(std::string(program), path)) return false;
  if (program.find_first_of("\\/:") != std::string_view::npos) return true;
  wchar_t system[MAX_PATH];
  UINT n = GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return false;
  const std::wstring name = path;
  for (const wchar_t* sub : {L"\\", L"\\WindowsPowerShell\\v1.0\\"}) {
    std::wstring candidate = std::wstring(system, n) + sub + name;
    DWORD attributes = GetFileAttributesW(candidate.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      path = candidate;
      return true;
    }
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return false;
}

/// Appends what the pipe holds now, without waiting; false once it is broken.
bool drainAvailable(HANDLE pipe, std::string& output) {
  char buf[16 * 1024];
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;
    if (available == 0) return true;
    DWORD got = 0;
    if (!ReadFile(pipe, buf, std::min<DWORD>(available, sizeof buf), &got, nullptr)) return false;
    size_t room = kMaxProcessOutput - output.size();
    output.append(buf, std::min<size_t>(room, got));
  }
}

/// Collects the child's output (when `pipe` is open) until the child has ended, polling so
/// that no read blocks past `limit`. False when the child still runs after `limit`. Output that
/// a grandchild writes after the child ended is not waited for.
bool readWithinLimit(HANDLE process, HANDLE pipe, std::chrono::milliseconds limit,
                     std::string& output) {
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(limit.count());
  bool open = pipe != nullptr && pipe != INVALID_HANDLE_VALUE;
  for (;;) {
    if (open) open = drainAvailable(pipe, output);
    if (WaitForSingleObject(process, 10) == WAIT_OBJECT_0) break;
    if (GetTickCount64() >= deadline) return false;
  }
  if (open) (void)drainAvailable(pipe, output);
  return true;
}

}  // namespace

Result<ProcessResult> runProcess(std::string_view program, const std::vector<std::string>& args,
                                 const ProcessOptions& options) {
  // A '"' cannot be part of a Windows file name, and in the first element of a command line it
  // could not be escaped.
  if (program.empty() || program.find('"') != std::string_view::npos) {
    return fail(startError(program, ERROR_INVALID_PARAMETER));
  }
  std::wstring commandLine;
  if (!win::toWide(buildWindowsCommandLine(program, args), commandLine)) {
    return fail(startError(program, ERROR_INVALID_PARAMETER));
  }
  if (commandLine.size() >= 32767) return fail(startError(program, ERROR_FILENAME_EXCED_RANGE));
  std::wstring programPath;
  if (!resolveProgram(program, programPath)) return fail(startError(program, ERROR_FILE_NOT_FOUND));

  bool wantPipe = options.captureStdout || options.mergeStderr;
  Handle readEnd, writeEnd;
  if (wantPipe) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &sa, 0)) return fail(win::lastError("pipe", program));
    readEnd = Handle(r);
    writeEnd = Handle(w);
    SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);  // our end stays ours
  }
  Handle childIn = options.inheritStdin ? inheritableStd(STD_INPUT_HANDLE) : openNull(GENERIC_READ);
  if (!childIn.valid()) childIn = openNull(GENERIC_READ);
  Handle nullOut;
  HANDLE childOut = nullptr;
  if (options.captureStdout) {
    childOut = writeEnd.get();
  } else {
    nullOut = openNull(GENERIC_WRITE);
    childOut = nullOut.get();
  }
  Handle errHandle;
  HANDLE childErr = nullptr;
  if (options.mergeStderr) {
    childErr = writeEnd.get();
  } else if (options.discardStderr) {
    errHandle = openNull(GENERIC_WRITE);
    childErr = errHandle.get();
  } else {
    errHandle = inheritableStd(STD_ERROR_HANDLE);
    if (!errHandle.valid()) errHandle = openNull(GENERIC_WRITE);
    childErr = errHandle.get();
  }

  std::vector<HANDLE> inherit;
  for (HANDLE h : {childIn.get(), childOut, childErr}) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE &&
        std::find(inherit.begin(), inherit.end(), h) == inherit.end()) {
      inherit.push_back(h);
    }
  }
  win::InheritOnly attrs(std::move(inherit));
  if (!attrs.ok()) return fail(win::lastError("start", program));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = childIn.get();
  si.StartupInfo.hStdOutput = childOut;
  si.StartupInfo.hStdError = childErr;
  si.lpAttributeList = attrs.list();
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(programPath.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                      EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo, &pi)) {
    return fail(win::lastError("start", program));
  }
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  // Only the child holds the write end now, so reading ends when the child (and anything it
  // handed the pipe to) closes it.
  writeEnd.reset();
  childIn.reset();
  nullOut.reset();
  errHandle.reset();

  ProcessResult result;
  if (options.timeLimit.count() > 0) {
    if (!readWithinLimit(process.get(), readEnd.get(), options.timeLimit, result.output)) {
      TerminateProcess(process.get(), 1);
      WaitForSingleObject(process.get(), INFINITE);
      return fail(Error("run " + std::string(program) + ": time limit exceeded"));
    }
  } else if (wantPipe) {
    char buf[16 * 1024];
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(readEnd.get(), buf, sizeof buf, &got, nullptr)) break;  // broken: all read
      size_t room = kMaxProcessOutput - result.output.size();
      result.output.append(buf, std::min<size_t>(room, got));
    }
  }
  if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) {
    return fail(win::lastError("wait", program));
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) return fail(win::lastError("wait", program));
  result.exitCode = static_cast<int>(code);
  return result;
}

Status startDetached(std::string_view program, const std::vector<std::string>& args) {
  if (program.empty() || program.find('"') != std::string_view::npos) {
    return fail(startError(program, ERROR_INVALID_PARAMETER));
  }
  std::wstring commandLine;
  if (!win::toWide(buildWindowsCommandLine(program, args), commandLine)) {
    return fail(startError(program, ERROR_INVALID_PARAMETER));
  }
  if (commandLine.size() >= 32767) return fail(startError(program, ERROR_FILENAME_EXCED_RANGE));
  std::wstring programPath;
  if (!resolveProgram(program, programPath)) return fail(startError(program, ERROR_FILE_NOT_FOUND));

  Handle in = openNull(GENERIC_READ);
  Handle out = openNull(GENERIC_WRITE);
  if (!in.valid() || !out.valid()) return fail(win::lastError("start", program));
  win::InheritOnly attrs({in.get(), out.get()});
  if (!attrs.ok()) return fail(win::lastError("start", program));
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.get();
  si.StartupInfo.hStdOutput = out.get();
  si.StartupInfo.hStdError = out.get();
  si.lpAttributeList = attrs.list();
  PROCESS_INFORMATION pi{};
  const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  // Out of our job where the job allows it, so that ending the job (as a browser may) spares
  // it; a job that forbids breaking away keeps it, which only makes it end sooner.
  bool started = CreateProcessW(programPath.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr,
                                &si.StartupInfo, &pi) != 0;
  if (!started && GetLastError() == ERROR_ACCESS_DENIED) {
    started = CreateProcessW(programPath.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags,
                             nullptr, nullptr, &si.StartupInfo, &pi) != 0;
  }
  if (!started) return fail(win::lastError("start", program));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return ok();
}

}  // namespace lumaret::platform

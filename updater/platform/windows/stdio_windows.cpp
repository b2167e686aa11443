// Standard streams on Windows: raw handle I/O in binary mode; text for a console goes through
// WriteConsoleW so that Chinese characters display whatever the console code page is.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "core/text.h"
#include "platform/platform.h"
#include "platform/windows/win_util.h"

namespace lumaret::platform {
namespace {

// Largest single WriteFile/WriteConsoleW request; bigger buffers go in pieces.
constexpr DWORD kMaxChunk = 1u << 30;

DWORD writeAll(HANDLE h, std::string_view bytes) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
  while (!bytes.empty()) {
    DWORD want = bytes.size() > kMaxChunk ? kMaxChunk : static_cast<DWORD>(bytes.size());
    DWORD done = 0;
    if (!WriteFile(h, bytes.data(), want, &done, nullptr)) return GetLastError();
    bytes.remove_prefix(done);
  }
  return ERROR_SUCCESS;
}

void writeText(DWORD which, std::string_view text) {
  HANDLE h = GetStdHandle(which);
  DWORD mode = 0;
  if (h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode)) {
    std::u16string w = utf8ToUtf16(text);
    const wchar_t* p = reinterpret_cast<const wchar_t*>(w.data());
    size_t left = w.size();
    while (left > 0) {
      DWORD want = left > 8192 ? 8192 : static_cast<DWORD>(left);
      DWORD done = 0;
      if (!WriteConsoleW(h, p, want, &done, nullptr) || done == 0) return;
      p += done;
      left -= done;
    }
    return;
  }
  (void)writeAll(h, text);
}

}  // namespace

void reopenClosedStdStreams() {
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE h = GetStdHandle(which);
    if (h != nullptr && h != INVALID_HANDLE_VALUE) {
      // A value that is no open handle of this process (an inheritance that did not happen)
      // could be handed out again to a file of ours.
      SetLastError(ERROR_SUCCESS);
      if (GetFileType(h) != FILE_TYPE_UNKNOWN || GetLastError() == ERROR_SUCCESS) continue;
    }
    HANDLE null =
        CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (null != INVALID_HANDLE_VALUE) SetStdHandle(which, null);
  }
}

void setBinaryStdio() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
}

// Large pages on Windows need a privilege that a per-user program does not hold.
void preferLargePages(char*, std::size_t) {}

Result<std::size_t> readStdin(char* buffer, std::size_t size) {
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return std::size_t{0};  // no input at all
  DWORD want = size > kMaxChunk ? kMaxChunk : static_cast<DWORD>(size);
  DWORD got = 0;
  if (!ReadFile(h, buffer, want, &got, nullptr)) {
    DWORD code = GetLastError();
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return std::size_t{0};
    return fail(win::sysError("read", "standard input", code));
  }
  return static_cast<std::size_t>(got);
}

Status writeStdout(std::string_view bytes) {
  if (DWORD code = writeAll(GetStdHandle(STD_OUTPUT_HANDLE), bytes); code != ERROR_SUCCESS) {
    return fail(win::sysError("write", "standard output", code));
  }
  return ok();
}

void printOut(std::string_view text) { writeText(STD_OUTPUT_HANDLE, text); }
void printErr(std::string_view text) { writeText(STD_ERROR_HANDLE, text); }

bool stdoutIsTerminal() {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode);
}

}  // namespace lumaret::platform

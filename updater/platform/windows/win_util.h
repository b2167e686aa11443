// Helpers shared by the Windows platform sources.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/path.h"
#include "core/text.h"

namespace lumaret::platform::win {

inline SysKind sysKindOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_DRIVE:
      return SysKind::kNotFound;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
    case ERROR_DIR_NOT_EMPTY:
      return SysKind::kExists;
    case ERROR_LOCK_VIOLATION:
    case ERROR_SHARING_VIOLATION:
      return SysKind::kBusy;
    default:
      return SysKind::kOther;
  }
}

/// The system's text for an error code, without the line break FormatMessage appends.
inline std::string systemText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n != 0 && buf != nullptr) {
    text = utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(buf), n));
    LocalFree(buf);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

/// "<op> <path>: <system text>" with the portable kind of `code`.
inline Error sysError(std::string_view op, std::string_view path, DWORD code) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += systemText(code);
  return Error::system(std::move(msg), sysKindOf(code), static_cast<long>(code));
}

inline Error lastError(std::string_view op, std::string_view path) {
  return sysError(op, path, GetLastError());
}

/// UTF-8 to a NUL-terminated UTF-16 string; false when the text holds a NUL, which no system
/// call could see.
inline bool toWide(std::string_view utf8, std::wstring& out) {
  if (utf8.find('\0') != std::string_view::npos) return false;
  std::u16string w = utf8ToUtf16(utf8);
  out.assign(w.begin(), w.end());
  return true;
}

inline std::string fromWide(std::wstring_view w) {
  return utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

/// The current folder as the system keeps it (possibly "\\?\"-prefixed); empty on failure.
inline std::string currentDirectory() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return fromWide(buf);
    }
    buf.resize(n);  // n counts the terminating NUL here
  }
}

/// A UTF-8 path as every file call takes it: absolute, in the "\\?\" form (see
/// extendedLengthPath), so that no 260-character limit applies; relative paths are resolved
/// against the current folder first. False when the text holds a NUL. The result goes to the
/// system only: messages, records and comparisons keep the caller's UTF-8 path.
inline bool toSystemPath(std::string_view utf8, std::wstring& out) {
  if (utf8.find('\0') != std::string_view::npos) return false;
  std::string current;
  if (!isAbsolutePath(utf8, PathStyle::kWindows)) current = currentDirectory();
  return toWide(extendedLengthPath(utf8, current), out);
}

inline Error invalidArgument(std::string_view op, std::string_view path) {
  return sysError(op, path, ERROR_INVALID_PARAMETER);
}

/// Writes all of `data` to a file handle, in chunks that WriteFile accepts; ERROR_SUCCESS or
/// the code of the failure.
inline DWORD writeAllHandle(HANDLE h, std::string_view data) {
  constexpr DWORD kMaxIoChunk = 1u << 30;
  while (!data.empty()) {
    DWORD want = data.size() > kMaxIoChunk ? kMaxIoChunk : static_cast<DWORD>(data.size());
    DWORD done = 0;
    if (!WriteFile(h, data.data(), want, &done, nullptr)) return GetLastError();
    data.remove_prefix(done);
  }
  return ERROR_SUCCESS;
}

/// Closes a handle once.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.release();
    }
    return *this;
  }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }
  void reset() {
    if (valid()) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

/// The attribute list of a child process that may inherit exactly `handles` and no other
/// inheritable handle of this process (for STARTUPINFOEXW::lpAttributeList, with
/// EXTENDED_STARTUPINFO_PRESENT). When ok() is false, GetLastError() tells why.
class InheritOnly {
 public:
  explicit InheritOnly(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    if (!InitializeProcThreadAttributeList(list(), 1, 0, &size)) return;
    initialised_ = true;
    ok_ = UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                    handles_.size() * sizeof(HANDLE), nullptr, nullptr);
  }
  ~InheritOnly() {
    if (initialised_) DeleteProcThreadAttributeList(list());
  }
  InheritOnly(const InheritOnly&) = delete;
  InheritOnly& operator=(const InheritOnly&) = delete;
  bool ok() const { return ok_; }
  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
  }

 private:
  std::vector<HANDLE> handles_;  // the list points into this until the list is deleted
  std::vector<char> buffer_;
  bool initialised_ = false;
  bool ok_ = false;
};

}  // namespace lumaret::platform::win

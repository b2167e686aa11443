// DataFile on Windows: one handle, positioned reads, writes at the end of the file.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "platform/windows/win_util.h"

namespace lumaret::platform {
namespace {

using win::Handle;
using win::lastError;
using win::sysError;

// The handle's file position carries no meaning between calls: reads give their own offset, and
// append and truncate each seek first, so the methods can be called in any order.
class WindowsDataFile final : public DataFile {
 public:
  WindowsDataFile(std::string path, HANDLE h) : path_(std::move(path)), h_(h) {}

  Result<std::int64_t> size() override {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h_.get(), &size)) return fail(lastError("stat", path_));
    return static_cast<std::int64_t>(size.QuadPart);
  }

  // Reaching the end of the file is no error: `out` comes back shorter than `count`, or empty when
  // `offset` is at or past the end, so callers must check its size.
  Status readAt(std::int64_t offset, std::size_t count, std::string& out) override {
    out.resize(count);
    std::size_t used = 0;
    while (used < count) {
      // The 64-bit offset travels as two halves: 5,000,000,000 becomes OffsetHigh 1 and Offset
      // 705,032,704.
      const std::uint64_t at = static_cast<std::uint64_t>(offset) + used;
      OVERLAPPED where{};
      where.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
      where.OffsetHigh = static_cast<DWORD>(at >> 32);
      // ReadFile counts in a DWORD, so larger requests go in pieces of at most 1 GiB.
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(count - used, 1u << 30));
      DWORD got = 0;
      if (!ReadFile(h_.get(), out.data() + used, want, &got, &where)) {
        const DWORD code = GetLastError();
        // With an explicit offset, reading at the end fails with this code instead of succeeding
        // with zero bytes.
        if (code == ERROR_HANDLE_EOF) break;
        return fail(sysError("read", path_, code));
      }
      if (got == 0) break;
      used += got;
    }
    out.resize(used);
    return ok();
  }

  // A failed write may leave part of `data` in the file; nothing is rolled back here.
  Status append(std::string_view data) override {
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(h_.get(), zero, nullptr, FILE_END)) return fail(lastError("seek", path_));
    if (DWORD code = win::writeAllHandle(h_.get(), data); code != ERROR_SUCCESS) {
      return fail(sysError("write", path_, code));
    }
    return ok();
  }

  // SetEndOfFile cuts at the current position, hence the seek first; a `length` beyond the end
  // extends the file.
  Status truncate(std::int64_t length) override {
    LARGE_INTEGER to;
    to.QuadPart = length;
    if (!SetFilePointerEx(h_.get(), to, nullptr, FILE_BEGIN) || !SetEndOfFile(h_.get())) {
      return fail(lastError("truncate", path_));
    }
    return ok();
  }

 private:
  std::string path_;
  Handle h_;
};

}  // namespace

// A writable open creates a missing file and keeps an existing one's content; a read-only open
// fails when there is none.
Result<std::unique_ptr<DataFile>> openDataFile(std::string_view path, bool writable) {
  std::wstring w;
  if (!win::toSystemPath(path, w)) return fail(win::invalidArgument("open", path));
  // Others may read and delete the file meanwhile (a scanner, the removal of a stale partial),
  // never write it.
  Handle h(CreateFileW(w.c_str(), writable ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                       writable ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return fail(lastError("open", path));
  return std::unique_ptr<DataFile>(new WindowsDataFile(std::string(path), h.release()));
}

}  // namespace lumaret::platform

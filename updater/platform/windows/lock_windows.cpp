// Exclusive lock files on Windows: LockFileEx on byte 0 of the lock file's own handle. The lock
// belongs to the handle, so a second open of the same file fails to lock even in one process.
#include <windows.h>

#include "platform/platform.h"
#include "platform/windows/win_util.h"

namespace lumaret::platform {
namespace {

class WindowsFileLock final : public FileLock {
 public:
  explicit WindowsFileLock(HANDLE h) : h_(h) {}
  ~WindowsFileLock() override { unlock(); }
  void unlock() override { h_.reset(); }  // closing the handle releases the lock

 private:
  win::Handle h_;
};

}  // namespace

Result<std::unique_ptr<FileLock>> lockFile(std::string_view path) {
  std::wstring w;
  if (!win::toSystemPath(path, w)) return fail(win::invalidArgument("open", path));
  mutationPoint("create", path);
  // Others may open the file too (so they reach LockFileEx and learn that it is held).
  win::Handle h(CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return fail(win::lastError("open", path));
  OVERLAPPED overlapped{};  // offset 0; the file may be empty, the lock lies beyond its end
  if (!LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                  &overlapped)) {
    return fail(win::lastError("lock", path));
  }
  return std::unique_ptr<FileLock>(new WindowsFileLock(h.release()));
}

}  // namespace lumaret::platform

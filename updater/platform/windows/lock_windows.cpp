// Exclusive lock files on Windows: LockFileEx on byte 0 of the lock file's own handle. The lock
// belongs to the handle, so a second open of the same file fails to lock even in one process.
//
// A lock file may be removed while held (the uninstaller does so). Where a removal takes the
// name at once (POSIX-style deletion, which newer Windows uses by default), a process that
// opened the file just before would lock a nameless file while the next one creates and locks a
// new file under the name. So after locking, the name must still lead to the locked file (same
// volume and file ID); if not, the lock is dropped and taken again. Where the name outlives the
// removal until the last handle closes, opening it fails meanwhile, which is retried the same.
#include <windows.h>

#include "platform/hooks_common.h"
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

namespace {

/// True when `path` names the file open as `held`.
bool stillNamed(const std::wstring& path, HANDLE held) {
  BY_HANDLE_FILE_INFORMATION a{}, b{};
  if (!GetFileInformationByHandle(held, &a)) return false;
  win::Handle named(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!named.valid() || !GetFileInformationByHandle(named.get(), &b)) return false;
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

}  // namespace

Result<std::unique_ptr<FileLock>> lockFile(std::string_view path) {
  std::wstring w;
  if (!win::toSystemPath(path, w)) return fail(win::invalidArgument("open", path));
  // Each round that finds the name moved on means someone removed or replaced the file in the
  // moment between open and lock; after a few such rounds the lock counts as held elsewhere.
  constexpr int kAttempts = 8;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    mutationPoint("create", path);
    // Others may open the file too (so they reach LockFileEx and learn that it is held).
    win::Handle h(CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) {
      // A removed file whose name stays until its last handle closes refuses every open.
      if (GetLastError() == ERROR_ACCESS_DENIED && attempt + 1 < kAttempts) {
        Sleep(1);
        continue;
      }
      return fail(win::lastError("open", path));
    }
    detail::lockGate();
    OVERLAPPED overlapped{};  // offset 0; the file may be empty, the lock lies beyond its end
    if (!LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                    &overlapped)) {
      return fail(win::lastError("lock", path));
    }
    if (stillNamed(w, h.get())) return std::unique_ptr<FileLock>(new WindowsFileLock(h.release()));
    // a file no longer under the name: its lock excludes nobody; the handle closes here
  }
  return fail(Error::system("lock " + std::string(path) + ": the lock file keeps being replaced",
                            SysKind::kBusy, ERROR_LOCK_VIOLATION));
}

}  // namespace lumaret::platform

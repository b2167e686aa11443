// Exclusive lock files on POSIX.
//
// flock() locks belong to the open file description, so a second open of the same file fails
// to lock even inside one process; fcntl() record locks would not (they belong to the process
// and vanish when any descriptor of the file closes).
//
// A lock file may be removed while held (the uninstaller does so). A process that opened it
// just before then locks a file without a name, while the next one creates and locks a new file
// under the name: two holders. So after locking, the name must still lead to the locked file
// (same device and inode); if not, the lock is dropped and taken again on what the name now
// names.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/hooks_common.h"
#include "platform/platform.h"
#include "platform/posix/posix_util.h"

namespace lumaret::platform {
namespace {

class PosixFileLock final : public FileLock {
 public:
  explicit PosixFileLock(int fd) : fd_(fd) {}
  ~PosixFileLock() override { unlock(); }
  void unlock() override {
    if (fd_ < 0) return;
    posix::closeFd(fd_);  // closing the only descriptor releases the lock
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace

Result<std::unique_ptr<FileLock>> lockFile(std::string_view path) {
  std::string p;
  if (!posix::toCPath(path, p)) return fail(posix::invalidPathError("open", path));
  // Each round that finds the name moved on means someone removed or replaced the file in the
  // moment between open and lock; after a few such rounds the lock counts as held elsewhere.
  constexpr int kAttempts = 8;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    mutationPoint("create", path);
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(posix::sysError("open", path, errno));
    detail::lockGate();
    int err = 0;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EINTR) {
        err = errno;
        break;
      }
    }
    if (err != 0) {
      posix::closeFd(fd);
      return fail(posix::sysError("lock", path, err));
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) != 0) {
      err = errno;
      posix::closeFd(fd);
      return fail(posix::sysError("stat", path, err));
    }
    if (::stat(p.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      return std::unique_ptr<FileLock>(new PosixFileLock(fd));
    }
    posix::closeFd(fd);  // a file no longer under the name: its lock excludes nobody
  }
  return fail(posix::sysError("lock", path, EWOULDBLOCK));
}

}  // namespace lumaret::platform

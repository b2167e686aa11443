// Exclusive lock files on POSIX.
//
// flock() locks belong to the open file description, so a second open of the same file fails
// to lock even inside one process; fcntl() record locks would not (they belong to the process
// and vanish when any descriptor of the file closes).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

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
  mutationPoint("create", path);
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(posix::sysError("open", path, errno));
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    int err = errno;
    posix::closeFd(fd);
    return fail(posix::sysError("lock", path, err));
  }
  return std::unique_ptr<FileLock>(new PosixFileLock(fd));
}

}  // namespace lumaret::platform

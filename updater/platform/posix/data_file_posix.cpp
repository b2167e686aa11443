// DataFile on POSIX: one descriptor, pread for reads, O_APPEND for writes. The file is no record
// that anything vouches for (a download is checked whole before use), so no test hook stops here.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "platform/posix/posix_util.h"

namespace lumaret::platform {
namespace {

using posix::closeFd;
using posix::sysError;
using posix::toCPath;
using posix::writeAllFd;

// Serves reads, appends and truncation of one file through a single descriptor that the object
// owns: copying is deleted so that only one destructor closes it. path_ is kept for error messages
// alone.
class PosixDataFile final : public DataFile {
 public:
  PosixDataFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~PosixDataFile() override { closeFd(fd_); }
  PosixDataFile(const PosixDataFile&) = delete;
  PosixDataFile& operator=(const PosixDataFile&) = delete;

  Result<std::int64_t> size() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(sysError("stat", path_, errno));
    return static_cast<std::int64_t>(st.st_size);
  }

  // Asks again after a short read until `count` bytes are in or pread returns 0 at the end of the
  // file. Reaching the end is no error, just a shorter `out`: 100 bytes asked at offset 0 of a
  // 60-byte file give 60, then 0, and `out` shrinks to 60. After a failure `out` still has `count`
  // bytes, not all of them read.
  Status readAt(std::int64_t offset, std::size_t count, std::string& out) override {
    out.resize(count);
    std::size_t used = 0;
    while (used < count) {
      const ssize_t n = ::pread(fd_, out.data() + used, count - used,
                                static_cast<off_t>(offset) + static_cast<off_t>(used));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(sysError("read", path_, errno));
      }
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
    }
    out.resize(used);
    return ok();
  }

  Status append(std::string_view data) override {
    if (int err = writeAllFd(fd_, data); err != 0) return fail(sysError("write", path_, err));
    return ok();
  }

  // O_APPEND places each write at the current end, so an append after a cut continues at the new
  // length.
  Status truncate(std::int64_t length) override {
    if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
      return fail(sysError("truncate", path_, errno));
    }
    return ok();
  }

 private:
  std::string path_;
  int fd_;
};

}  // namespace

Result<std::unique_ptr<DataFile>> openDataFile(std::string_view path, bool writable) {
  std::string p;
  if (!toCPath(path, p)) return fail(posix::invalidPathError("open", path));
  // O_NOFOLLOW refuses a symbolic link only as the last component; links in the folders above are
  // still followed.
  int flags = O_CLOEXEC | O_NOFOLLOW;
  if (writable) {
    flags |= O_RDWR | O_CREAT | O_APPEND;
  } else {
    flags |= O_RDONLY;
  }
  // The mode counts only when O_CREAT makes the file; an existing one keeps its permissions.
  const int fd = ::open(p.c_str(), flags, static_cast<mode_t>(0600));
  if (fd < 0) return fail(sysError("open", path, errno));
  return std::unique_ptr<DataFile>(new PosixDataFile(std::string(path), fd));
}

}  // namespace lumaret::platform

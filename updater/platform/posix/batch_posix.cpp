// Batches of new files that reach stable storage together, on POSIX.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "core/path.h"
#include "platform/platform.h"
#include "platform/posix/posix_util.h"

namespace lumaret::platform {
namespace {

using posix::closeFd;
using posix::sysError;
using posix::toCPath;

#ifdef __linux__
// One syncfs instead of an fsync per file: on a journalling file system every fsync of a new
// file commits the journal and flushes the device cache, which costs milliseconds each, so a
// package of a thousand files would take seconds; syncfs pays for that once.
constexpr bool kFlushEachFile = false;
#else
constexpr bool kFlushEachFile = true;
#endif

class PosixFileBatch final : public FileBatch {
 public:
  PosixFileBatch(std::string root, int rootFd) : root_(std::move(root)), rootFd_(rootFd) {}
  ~PosixFileBatch() override { closeFd(rootFd_); }
  PosixFileBatch(const PosixFileBatch&) = delete;
  PosixFileBatch& operator=(const PosixFileBatch&) = delete;

  Status writeFile(std::string_view path, std::string_view data, unsigned mode) override {
    std::string p;
    if (!toCPath(path, p)) return fail(posix::invalidPathError("open", path));
    mutationPoint("create", path);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return fail(sysError("open", path, errno));
    mutationPoint("write", path);
    const char* failed = "write";
    int err = posix::writeAllFd(fd, data);
    if (err == 0 && kFlushEachFile) {
      mutationPoint("sync", path);
      failed = "sync";
      err = posix::fsyncRetry(fd);
    }
    if (closeFd(fd) != 0 && err == 0) return fail(sysError("close", path, errno));
    if (err != 0) return fail(sysError(failed, path, err));
    if (kFlushEachFile) rememberFolders(p);
    return ok();
  }

  Status sync() override {
#ifdef __linux__
    mutationPoint("sync-tree", root_);
    // The descriptor was opened before the first file was written, so syncfs also reports a
    // write-back error that happened in between (Linux 5.8 and later).
    if (::syncfs(rootFd_) != 0) return fail(sysError("sync", root_, errno));
#else
    for (const std::string& folder : folders_) {
      if (auto st = syncDirectory(folder); !st) return st;
    }
    if (auto st = syncDirectory(root_); !st) return st;
#endif
    return ok();
  }

 private:
  // The folders between a written file and the root, each of which holds a new entry.
  void rememberFolders(const std::string& file) {
    for (std::string dir = dirName(file); !dir.empty() && dir != root_ && dir.size() > root_.size();
         dir = dirName(dir)) {
      if (!folders_.insert(dir).second) break;  // its ancestors are there already
    }
  }

  std::string root_;
  int rootFd_;
  std::set<std::string> folders_;
};

}  // namespace

Result<std::unique_ptr<FileBatch>> startFileBatch(std::string_view root) {
  std::string p;
  if (!toCPath(root, p)) return fail(posix::invalidPathError("open", root));
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", root, errno));
  return std::unique_ptr<FileBatch>(new PosixFileBatch(std::move(p), fd));
}

}  // namespace lumaret::platform

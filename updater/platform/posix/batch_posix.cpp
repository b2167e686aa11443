// Batches of new files that reach stable storage together, on POSIX.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>

#include "core/path.h"
#include "platform/hooks_common.h"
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
// package of a thousand files would take seconds; syncfs pays for that once. Before Linux 5.8,
// though, syncfs returns 0 after a write-back error, so there every file is flushed itself.
bool syncfsReportsErrors() {
  static const std::string running = [] {
    struct utsname u {};
    return ::uname(&u) == 0 ? std::string(u.release) : std::string();
  }();
  std::string release = detail::kernelReleaseOverride();
  if (release.empty()) release = running;
  // "<major>.<minor>[.anything]"; anything unreadable counts as old.
  unsigned major = 0, minor = 0;
  std::size_t i = 0;
  auto number = [&](unsigned& out) {
    const std::size_t start = i;
    while (i < release.size() && release[i] >= '0' && release[i] <= '9' && i - start < 6) {
      out = out * 10 + static_cast<unsigned>(release[i++] - '0');
    }
    return i > start;
  };
  if (!number(major) || i >= release.size() || release[i++] != '.' || !number(minor)) {
    return false;
  }
  return major > 5 || (major == 5 && minor >= 8);
}
#else
bool syncfsReportsErrors() { return false; }
#endif

class PosixFileBatch final : public FileBatch {
 public:
  PosixFileBatch(std::string root, int rootFd)
      : root_(std::move(root)), rootFd_(rootFd), flushEachFile_(!syncfsReportsErrors()) {}
  ~PosixFileBatch() override { closeFd(rootFd_); }
  PosixFileBatch(const PosixFileBatch&) = delete;
  PosixFileBatch& operator=(const PosixFileBatch&) = delete;

  Status writeFileFrom(std::string_view path, unsigned mode,
                       const std::function<Status(const Sink&)>& produce) override {
    std::string p;
    if (!toCPath(path, p)) return fail(posix::invalidPathError("open", path));
    mutationPoint("create", path);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return fail(sysError("open", path, errno));
    mutationPoint("write", path);
    int err = 0;
    Status produced = produce([&](std::string_view piece) -> Status {
      err = posix::writeAllFd(fd, piece);
      if (err != 0) return fail(sysError("write", path, err));
      return ok();
    });
    if (!produced) {
      closeFd(fd);
      return produced;
    }
    if (flushEachFile_) {
      mutationPoint("sync", path);
      err = posix::fsyncRetry(fd);
    }
    if (closeFd(fd) != 0 && err == 0) return fail(sysError("close", path, errno));
    if (err != 0) return fail(sysError("sync", path, err));
    if (flushEachFile_) rememberFolders(p);
    return ok();
  }

  Status sync() override {
    if (!flushEachFile_) {
#ifdef __linux__
      mutationPoint("sync-tree", root_);
      // The descriptor was opened before the first file was written, so syncfs also reports a
      // write-back error that happened in between.
      if (::syncfs(rootFd_) != 0) return fail(sysError("sync", root_, errno));
#endif
      return ok();
    }
    for (const std::string& folder : folders_) {
      if (auto st = syncDirectory(folder); !st) return st;
    }
    if (auto st = syncDirectory(root_); !st) return st;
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
  bool flushEachFile_;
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

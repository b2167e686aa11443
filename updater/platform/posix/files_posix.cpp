// Files, folders and paths on POSIX.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// Attempts at a fresh random name before giving up (each clash is a 1 in 2^32 event unless
// something is filling the folder on purpose).
constexpr int kMaxNameAttempts = 10'000;

FileKind kindFromMode(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::kRegular;
  if (S_ISDIR(mode)) return FileKind::kDirectory;
  if (S_ISLNK(mode)) return FileKind::kSymlink;
  return FileKind::kOther;
}

int writeAllFd(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

int fsyncRetry(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

std::string parentOf(std::string_view path) {
  std::string dir = dirName(path);
  return dir.empty() ? std::string(".") : dir;
}

class PosixTempFile final : public TempFile {
 public:
  PosixTempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~PosixTempFile() override { (void)close(); }

  const std::string& path() const override { return path_; }

  Status setMode(unsigned mode) override {
    if (fd_ < 0) return fail(sysError("chmod", path_, EBADF));
    mutationPoint("chmod", path_);
    if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) return fail(sysError("chmod", path_, errno));
    return ok();
  }
  Status write(std::string_view data) override {
    if (fd_ < 0) return fail(sysError("write", path_, EBADF));
    mutationPoint("write", path_);
    if (int err = writeAllFd(fd_, data); err != 0) return fail(sysError("write", path_, err));
    return ok();
  }
  Status sync() override {
    if (fd_ < 0) return fail(sysError("sync", path_, EBADF));
    mutationPoint("sync", path_);
    if (int err = fsyncRetry(fd_); err != 0) return fail(sysError("sync", path_, err));
    return ok();
  }
  Status close() override {
    if (fd_ < 0) return ok();
    int fd = fd_;
    fd_ = -1;
    if (closeFd(fd) != 0) return fail(sysError("close", path_, errno));
    return ok();
  }

 private:
  std::string path_;
  int fd_;
};

// Fsync of a directory, so that a rename or creation inside it survives a crash. File systems
// that cannot sync directories answer EINVAL; there is nothing more to do on them.
int syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = fsyncRetry(fd);
  closeFd(fd);
  return (err == EINVAL || err == EROFS) ? 0 : err;
}

Status removeTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return ok();
    return fail(sysError("lstat", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    mutationPoint("remove", path);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return fail(sysError("unlink", path, errno));
    }
    return ok();
  }
  auto entries = listDir(path);
  if (!entries) return fail(entries.error());
  std::optional<Error> first;
  for (const DirEntry& e : *entries) {
    if (auto st2 = removeTree(joinPath(path, e.name)); !st2 && !first) first = st2.error();
  }
  if (first) return fail(*first);
  mutationPoint("remove", path);
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return fail(sysError("rmdir", path, errno));
  return ok();
}

}  // namespace

Result<FileKind> fileKind(std::string_view path, bool followLinks) {
  std::string p;
  const char* op = followLinks ? "stat" : "lstat";
  if (!toCPath(path, p)) return fail(posix::invalidPathError(op, path));
  struct stat st {};
  int r = followLinks ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
  if (r != 0) return fail(sysError(op, path, errno));
  return kindFromMode(st.st_mode);
}

Result<std::vector<DirEntry>> listDir(std::string_view path) {
  std::string p;
  if (!toCPath(path, p)) return fail(posix::invalidPathError("open", path));
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", path, errno));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    closeFd(fd);
    return fail(sysError("open", path, err));
  }
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    dirent* d = ::readdir(dir);
    if (d == nullptr) {
      if (errno != 0) {
        int err = errno;
        ::closedir(dir);
        return fail(sysError("readdir", path, err));
      }
      break;
    }
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    FileKind kind;
    switch (d->d_type) {
      case DT_REG:
        kind = FileKind::kRegular;
        break;
      case DT_DIR:
        kind = FileKind::kDirectory;
        break;
      case DT_LNK:
        kind = FileKind::kSymlink;
        break;
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          int err = errno;
          if (err == ENOENT) continue;  // vanished between listing and looking
          ::closedir(dir);
          return fail(sysError("lstat", joinPath(path, name), err));
        }
        kind = kindFromMode(st.st_mode);
        break;
      }
      default:
        kind = FileKind::kOther;
        break;
    }
    out.push_back(DirEntry{std::move(name), kind});
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<std::string> readFile(std::string_view path) {
  std::string p;
  if (!toCPath(path, p)) return fail(posix::invalidPathError("open", path));
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", path, errno));
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      closeFd(fd);
      return fail(sysError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  closeFd(fd);
  return data;
}

Status writeFile(std::string_view path, std::string_view data, unsigned mode) {
  std::string p;
  if (!toCPath(path, p)) return fail(posix::invalidPathError("open", path));
  mutationPoint("create", path);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return fail(sysError("open", path, errno));
  mutationPoint("write", path);
  int err = writeAllFd(fd, data);
  if (closeFd(fd) != 0 && err == 0) return fail(sysError("close", path, errno));
  if (err != 0) return fail(sysError("write", path, err));
  return ok();
}

Status makeDir(std::string_view path, unsigned mode) {
  std::string p;
  if (!toCPath(path, p)) return fail(posix::invalidPathError("mkdir", path));
  mutationPoint("mkdir", path);
  if (::mkdir(p.c_str(), static_cast<mode_t>(mode)) != 0)
    return fail(sysError("mkdir", path, errno));
  return ok();
}

Status makeDirs(std::string_view path, unsigned mode) {
  std::string p;
  if (!toCPath(path, p)) return fail(posix::invalidPathError("mkdir", path));
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return fail(sysError("mkdir", path, ENOTDIR));
  }
  std::string parent = dirName(path);
  if (!parent.empty() && parent != p && parent != "." && parent != "/") {
    if (auto r = makeDirs(parent, mode); !r) return r;
  }
  mutationPoint("mkdir", path);
  if (::mkdir(p.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    // Someone else may have created it in between; a directory there is what was asked for.
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok();
    return fail(sysError("mkdir", path, err));
  }
  return ok();
}

Result<std::string> makeUniqueDir(std::string_view parent, std::string_view prefix, unsigned mode) {
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    std::string path = joinPath(parent, std::string(prefix) + std::to_string(randomU32()));
    if (path.find('\0') != std::string::npos) return fail(posix::invalidPathError("mkdir", path));
    mutationPoint("mkdir", path);
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return path;
    if (errno != EEXIST) return fail(sysError("mkdir", path, errno));
  }
  return fail(sysError("mkdir", joinPath(parent, std::string(prefix) + "*"), EEXIST));
}

Result<std::unique_ptr<TempFile>> createTempFile(std::string_view dir, std::string_view prefix) {
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    std::string path = joinPath(dir, std::string(prefix) + std::to_string(randomU32()));
    if (path.find('\0') != std::string::npos) return fail(posix::invalidPathError("open", path));
    mutationPoint("create", path);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::unique_ptr<TempFile>(new PosixTempFile(std::move(path), fd));
    if (errno != EEXIST) return fail(sysError("open", path, errno));
  }
  return fail(sysError("open", joinPath(dir, std::string(prefix) + "*"), EEXIST));
}

Status renamePath(std::string_view from, std::string_view to) {
  std::string f, t;
  if (!toCPath(from, f) || !toCPath(to, t)) {
    return fail(posix::invalidPathError("rename", std::string(from) + " " + std::string(to)));
  }
  if (auto st = detail::injectedRenameFailure(from, to); !st) return st;
  mutationPoint("rename", to);
  if (::rename(f.c_str(), t.c_str()) != 0) {
    return fail(sysError("rename", std::string(from) + " " + std::string(to), errno));
  }
  return ok();
}

Status replaceFile(std::string_view source, std::string_view target) {
  std::string s, t;
  if (!toCPath(source, s) || !toCPath(target, t)) {
    return fail(posix::invalidPathError("rename", std::string(source) + " " + std::string(target)));
  }
  if (auto st = detail::injectedRenameFailure(source, target); !st) return st;
  mutationPoint("replace", target);
  if (::rename(s.c_str(), t.c_str()) != 0) {
    return fail(sysError("rename", std::string(source) + " " + std::string(target), errno));
  }
  std::string dir = parentOf(target);
  mutationPoint("sync-dir", dir);
  // The target is replaced already: a failed flush must not read as "nothing happened".
  Status synced = detail::injectedSyncDirFailure(target, dir);
  if (synced) {
    if (int err = syncDir(dir); err != 0) synced = fail(sysError("sync", dir, err));
  }
  if (!synced) {
    return fail(
        Error::system(synced.error().message(), SysKind::kUnconfirmed, synced.error().code()));
  }
  return ok();
}

Status syncDirectory(std::string_view path) {
  std::string p;
  if (!toCPath(path, p)) return fail(posix::invalidPathError("sync", std::string(path)));
  mutationPoint("sync-dir", path);
  if (auto st = detail::injectedSyncDirFailure(path, path); !st) return st;
  if (int err = syncDir(p); err != 0) return fail(sysError("sync", p, err));
  return ok();
}

Status removePath(std::string_view path) {
  std::string p;
  if (!toCPath(path, p)) return fail(posix::invalidPathError("remove", path));
  mutationPoint("remove", path);
  if (::unlink(p.c_str()) == 0) return ok();
  int unlinkErr = errno;
  if (::rmdir(p.c_str()) == 0) return ok();
  int rmdirErr = errno;
  // Systems differ in what unlink() of a directory answers, but rmdir() of a non-directory is
  // ENOTDIR everywhere: that tells which of the two errors describes the path.
  return fail(sysError("remove", path, rmdirErr == ENOTDIR ? unlinkErr : rmdirErr));
}

Status removeAll(std::string_view path) {
  std::string p;
  if (!toCPath(path, p)) return fail(posix::invalidPathError("remove", path));
  if (p.empty()) return ok();
  return removeTree(p);
}

Result<std::string> absolutePath(std::string_view path) {
  if (isAbsolutePath(path)) return cleanPath(path);
  std::string cwd(PATH_MAX, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE || cwd.size() > (1u << 20)) return fail(sysError("getwd", ".", errno));
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return joinPath(cwd, path);
}

Result<std::string> canonicalPath(std::string_view path) {
  std::string p;
  if (!toCPath(path, p)) return fail(posix::invalidPathError("realpath", path));
  if (p.empty()) p = ".";
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return fail(sysError("realpath", path, errno));
  std::string out(resolved);
  ::free(resolved);
  return out;
}

}  // namespace lumaret::platform

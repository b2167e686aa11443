// Files, folders and paths on POSIX.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/path.h"
#include "platform/hooks_common.h"
#include "platform/platform.h"
#include "platform/posix/posix_util.h"

namespace lumaret::platform {
namespace {

using posix::closeFd;
using posix::fsyncRetry;
using posix::sysError;
using posix::toCPath;
using posix::writeAllFd;

// Attempts at a fresh random name before giving up (each clash is a 1 in 2^32 event unless
// something is filling the folder on purpose).
constexpr int kMaxNameAttempts = 10'000;
// The part of a large file that is written before the disk is asked to start on it. A large
// part keeps the requests few; four parts of a 32 MiB backup measured fastest here.
constexpr std::size_t kWritebackPart = 8 * 1024 * 1024;

FileKind kindFromMode(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::kRegular;
  if (S_ISDIR(mode)) return FileKind::kDirectory;
  if (S_ISLNK(mode)) return FileKind::kSymlink;
  return FileKind::kOther;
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
    // A large file goes to the disk part by part while the rest is still being copied, so that
    // sync() waits only for the last part instead of for the whole file after the copy.
    for (std::size_t done = 0; done < data.size();) {
      const std::string_view part = data.substr(done, kWritebackPart);
      if (int err = writeAllFd(fd_, part); err != 0) return fail(sysError("write", path_, err));
      if (data.size() > kWritebackPart) startWriteback(written_, part.size());
      written_ += static_cast<off_t>(part.size());
      done += part.size();
    }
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
  // Only a request to start writing `size` bytes from `offset` back: it waits for nothing and
  // vouches for nothing (sync() does, and reports any write-back error), so a failure here is
  // left for sync() to find.
  void startWriteback(off_t offset, std::size_t size) const {
#ifdef SYNC_FILE_RANGE_WRITE
    (void)::sync_file_range(fd_, offset, static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
#else
    (void)offset;
    (void)size;
#endif
  }

  std::string path_;
  int fd_;
  off_t written_ = 0;  // bytes written so far: where the next write lands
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

// End offsets of the components of `path`: path[0, end) is each ancestor in turn and the last
// is the path itself without trailing separators. A root, a "." or ".." component are entries
// like any other: creating one finds it there.
std::vector<std::size_t> componentEnds(std::string_view path) {
  std::vector<std::size_t> ends;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '/' && (i + 1 == path.size() || path[i + 1] == '/')) ends.push_back(i + 1);
  }
  return ends;
}

// One directory of a tree being removed, opened relative to its parent.
struct OpenDir {
  std::string name;  // in its parent; empty for the root
  dev_t dev;
  ino_t ino;
  std::vector<std::pair<std::string, bool>> entries;  // name, is a directory (links are not)
  std::size_t next = 0;
  std::size_t shownLength = 0;  // length of the shown path of this directory
  bool failed = false;          // something below stayed, so this directory stays too
};

// The names in the directory open at `fd` (which stays open), in ascending byte order, each
// marked when it is a directory itself (a link to one is not).
int readEntries(int fd, std::vector<std::pair<std::string, bool>>& out) {
  int copy = ::dup(fd);
  if (copy < 0) return errno;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    int err = errno;
    closeFd(copy);
    return err;
  }
  for (;;) {
    errno = 0;
    dirent* d = ::readdir(dir);
    if (d == nullptr) {
      int err = errno;
      ::closedir(dir);
      if (err != 0) return err;
      break;
    }
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    bool directory = d->d_type == DT_DIR;
    if (d->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        int err = errno;
        ::closedir(dir);
        return err;
      }
      directory = S_ISDIR(st.st_mode);
    }
    out.emplace_back(std::string(name), directory);
  }
  std::sort(out.begin(), out.end());
  return 0;
}

std::string shownChild(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// Removes the tree at `root` without following links. Depth comes from outside (a package, a
// user's folder), so there is no recursion, and no path longer than the directory's own name
// is handed to the system: each directory is opened relative to its parent's descriptor and
// its entries are removed relative to it. One directory descriptor is open at a time; the way
// back up is "..", checked against the device and inode seen on the way down, so a directory
// moved away meanwhile stops the removal instead of sending it elsewhere. Full paths are built
// only for the trace and for messages. As before, an entry that cannot be removed keeps its
// ancestors, its siblings still go, and the first error is returned.
Status removeTree(const std::string& root) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return ok();
    return fail(sysError("lstat", root, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    mutationPoint("remove", root);
    if (::unlink(root.c_str()) != 0 && errno != ENOENT) {
      return fail(sysError("unlink", root, errno));
    }
    return ok();
  }
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", root, errno));

  std::optional<Error> first;
  auto note = [&first](Error e) {
    if (!first) first = std::move(e);
  };
  std::string shown = root;
  std::vector<OpenDir> levels;
  // Opens the directory `name` below the current one (or the root, for an empty name) and
  // makes it current; false when it could not be entered (the error is noted).
  auto enter = [&](int dirFd, std::string name) -> bool {
    struct stat dirSt {};
    std::vector<std::pair<std::string, bool>> entries;
    const std::string path = name.empty() ? root : shownChild(shown, name);
    if (::fstat(dirFd, &dirSt) != 0) {
      note(sysError("lstat", path, errno));
      return false;
    }
    if (int err = readEntries(dirFd, entries); err != 0) {
      note(sysError("readdir", path, err));
      return false;
    }
    OpenDir level{std::move(name), dirSt.st_dev, dirSt.st_ino, std::move(entries)};
    level.shownLength = path.size();
    shown = path;
    levels.push_back(std::move(level));
    return true;
  };
  if (!enter(fd, "")) {
    closeFd(fd);
    return fail(*first);
  }

  while (!levels.empty()) {
    OpenDir& current = levels.back();
    if (current.next < current.entries.size()) {
      auto [name, directory] = current.entries[current.next++];
      if (directory) {
        int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) {
          if (enter(child, name)) {
            closeFd(fd);
            fd = child;
          } else {
            closeFd(child);
            levels.back().failed = true;
          }
          continue;
        }
        if (errno == ENOENT) continue;  // gone meanwhile: nothing to remove
        if (errno != ENOTDIR && errno != ELOOP) {
          note(sysError("open", shownChild(shown, name), errno));
          current.failed = true;
          continue;
        }
        // No longer a directory: removed below like a file.
      }
      const std::string path = shownChild(shown, name);
      mutationPoint("remove", path);
      if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
        note(sysError("unlink", path, errno));
        current.failed = true;
      }
      continue;
    }

    // Every entry handled: leave the directory and remove it from its parent.
    OpenDir done = std::move(levels.back());
    levels.pop_back();
    const std::string path = shown;
    if (levels.empty()) {
      closeFd(fd);
      fd = -1;
      if (done.failed) break;
      mutationPoint("remove", root);
      if (::rmdir(root.c_str()) != 0 && errno != ENOENT) note(sysError("rmdir", root, errno));
      break;
    }
    OpenDir& parent = levels.back();
    shown.resize(parent.shownLength);
    int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int upErr = errno;
    closeFd(fd);
    fd = up;
    struct stat upSt {};
    if (up < 0 || ::fstat(up, &upSt) != 0 || upSt.st_dev != parent.dev ||
        upSt.st_ino != parent.ino) {
      if (up >= 0) closeFd(up);
      note(sysError("open", shown, up < 0 ? upErr : ESTALE));
      return fail(*first);
    }
    if (done.failed) {
      parent.failed = true;
      continue;
    }
    mutationPoint("remove", path);
    if (::unlinkat(fd, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      note(sysError("rmdir", path, errno));
      parent.failed = true;
    }
  }
  if (fd >= 0) closeFd(fd);
  if (first) return fail(*first);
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

namespace {

/// The kind of one entry from its directory-entry type; DT_UNKNOWN (file systems that do not
/// record it) costs an lstat. nullopt: the entry vanished between listing and looking.
Result<std::optional<FileKind>> entryKind(int dirFd, std::string_view dir, const char* name,
                                          unsigned char type) {
  switch (type) {
    case DT_REG:
      return std::optional<FileKind>(FileKind::kRegular);
    case DT_DIR:
      return std::optional<FileKind>(FileKind::kDirectory);
    case DT_LNK:
      return std::optional<FileKind>(FileKind::kSymlink);
    case DT_UNKNOWN: {
      struct stat st {};
      if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::optional<FileKind>();
        return fail(sysError("lstat", joinPath(dir, name), errno));
      }
      return std::optional<FileKind>(kindFromMode(st.st_mode));
    }
    default:
      return std::optional<FileKind>(FileKind::kOther);
  }
}

bool dotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

#ifdef __linux__
// The raw listing call: opendir would add an fstat and a 32 KiB buffer to every folder of the
// extension, on every request.
Status readEntries(std::string_view path, const std::string& p, std::vector<DirEntry>& out) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", path, errno));
  constexpr std::size_t kListingBytes = 16 * 1024;
  // Not zeroed: only the part the kernel fills is ever touched.
  std::unique_ptr<char[]> buffer(new char[kListingBytes]);
  for (;;) {
    const ssize_t got = ::getdents64(fd, buffer.get(), kListingBytes);
    if (got < 0) {
      const int err = errno;
      closeFd(fd);
      return fail(sysError("readdir", path, err));
    }
    if (got == 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buffer.get() + at);
      at += d->d_reclen;
      if (dotOrDotDot(d->d_name)) continue;
      auto kind = entryKind(fd, path, d->d_name, d->d_type);
      if (!kind) {
        closeFd(fd);
        return fail(kind.error());
      }
      if (*kind) out.push_back(DirEntry{d->d_name, **kind});
    }
  }
  closeFd(fd);
  return ok();
}
#else
Status readEntries(std::string_view path, const std::string& p, std::vector<DirEntry>& out) {
  // opendir opens with O_DIRECTORY and O_CLOEXEC itself, in two system calls fewer than
  // open + fdopendir.
  DIR* dir = ::opendir(p.c_str());
  if (dir == nullptr) return fail(sysError("open", path, errno));
  for (;;) {
    errno = 0;
    dirent* d = ::readdir(dir);
    if (d == nullptr) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return fail(sysError("readdir", path, err));
      return ok();
    }
    if (dotOrDotDot(d->d_name)) continue;
    auto kind = entryKind(::dirfd(dir), path, d->d_name, d->d_type);
    if (!kind) {
      ::closedir(dir);
      return fail(kind.error());
    }
    if (*kind) out.push_back(DirEntry{d->d_name, **kind});
  }
}
#endif

}  // namespace

Result<std::vector<DirEntry>> listDir(std::string_view path) {
  std::string p;
  if (!toCPath(path, p)) return fail(posix::invalidPathError("open", path));
  // This runs for every folder of the extension on every request.
  std::vector<DirEntry> out;
  if (auto read = readEntries(path, p, out); !read) return fail(read.error());
  // Sorted through an index: moving the entries themselves about, as a sort of a few dozen
  // does, costs more than the rest of the listing.
  std::vector<std::uint32_t> order(out.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&out](std::uint32_t a, std::uint32_t b) { return out[a].name < out[b].name; });
  std::vector<DirEntry> sorted;
  sorted.reserve(out.size());
  for (std::uint32_t i : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

Result<std::string> readFile(std::string_view path) {
  std::string p;
  if (!toCPath(path, p)) return fail(posix::invalidPathError("open", path));
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", path, errno));
  // Read straight into the string, sized from fstat plus one byte so that the end of a file of
  // the expected size shows in the same pass; a file that grows meanwhile grows the string.
  // (No stack buffer: the small files read on every request would fault it in.)
  std::string data;
  struct stat st {};
  std::size_t capacity = 4096;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    capacity = static_cast<std::size_t>(st.st_size) + 1;
  }
  std::size_t used = 0;
  for (;;) {
    if (used == data.size()) data.resize(used == 0 ? capacity : used * 2);
    ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      closeFd(fd);
      return fail(sysError("read", path, err));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  closeFd(fd);
  data.resize(used);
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
  // Down from the top, without recursion: the depth of the path may come from a package. The
  // ancestors that are directories are passed; from the first one that is not, each is
  // created, until the system refuses one (a path too long, say) or the whole path exists.
  const std::vector<std::size_t> ends = componentEnds(p);
  if (ends.empty()) return fail(sysError("mkdir", path, ENOENT));  // "" names nothing
  bool creating = false;
  for (std::size_t end : ends) {
    const char kept = p[end];  // a separator, or the terminating NUL at the end
    p[end] = '\0';
    const std::string_view ancestor(p.data(), end);
    Status made = ok();
    if (creating || ::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      creating = true;
      mutationPoint("mkdir", ancestor);
      if (::mkdir(p.c_str(), static_cast<mode_t>(mode)) != 0) {
        int err = errno;
        // Someone else may have created it in between; a directory there is what was asked for.
        if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
          made = fail(sysError("mkdir", ancestor, err));
        }
      }
    }
    p[end] = kept;
    if (!made) return made;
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
  mutationPoint("rename", from, to);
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
  mutationPoint("replace", source, target);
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

// Helpers shared by the POSIX platform sources.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "core/error.h"

namespace lumaret::platform::posix {

inline SysKind sysKindOf(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return SysKind::kNotFound;
    case EEXIST:
    case ENOTEMPTY:
      return SysKind::kExists;
    case EWOULDBLOCK:
      return SysKind::kBusy;
    default:
      return SysKind::kOther;
  }
}

/// The system's text for `err`. The program never sets a locale, so strerror's text is the C
/// locale's; the C library's untranslated table gives the same text without going through the
/// message catalogue machinery, which a request that only meets an expected missing file (the
/// journal, most of the time) would otherwise load for nothing.
inline const char* systemText(int err) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
  if (const char* text = ::strerrordesc_np(err)) return text;
#endif
  return std::strerror(err);
}

/// "<op> <path>: <system text>" with the portable kind of `err`.
inline Error sysError(std::string_view op, std::string_view path, int err) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += systemText(err);
  return Error::system(std::move(msg), sysKindOf(err), err);
}

/// A path as a C string; a NUL inside cannot be passed to the system and is refused.
inline bool toCPath(std::string_view path, std::string& out) {
  if (path.find('\0') != std::string_view::npos) return false;
  out.assign(path);
  return true;
}

inline Error invalidPathError(std::string_view op, std::string_view path) {
  return sysError(op, path, EINVAL);
}

/// Closes a descriptor, ignoring EINTR (on Linux the descriptor is gone either way).
int closeFd(int fd);

/// Writes all of `data`, retrying interrupted and short writes; 0 or the errno of the failure.
inline int writeAllFd(int fd, std::string_view data) {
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

/// fsync, retried when interrupted; 0 or the errno of the failure.
inline int fsyncRetry(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace lumaret::platform::posix

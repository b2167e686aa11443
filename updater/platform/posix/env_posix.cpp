// Environment and process facts on POSIX.
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "core/path.h"
#include "platform/platform.h"
#include "platform/posix/posix_util.h"

namespace lumaret::platform {

namespace posix {
// An interrupted close counts as done: Linux has released the descriptor by then, and closing
// again could hit a number another thread has just been given. For other failures errno is left
// for the caller.
int closeFd(int fd) {
  int r = ::close(fd);
  return (r != 0 && errno == EINTR) ? 0 : r;
}
}  // namespace posix

// An unset variable and an empty one look the same to the caller.
std::string envVar(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

Status setEnvVar(const char* name, std::string_view value) {
  std::string v;
  if (!posix::toCPath(value, v)) return fail(posix::invalidPathError("setenv", name));
  // An empty value removes the variable, which envVar() then reads back as empty.
  int r = value.empty() ? ::unsetenv(name) : ::setenv(name, v.c_str(), 1);
  if (r != 0) return fail(posix::sysError("setenv", name, errno));
  return ok();
}

std::string defaultStateBase() {
  std::string xdg = envVar("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is invalid by the base-directory rules and is ignored.
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  std::string home = envVar("HOME");
  // Empty tells the caller that neither variable gave a base.
  if (home.empty()) return {};
  return joinPath(joinPath(home, ".local"), "share");
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

Result<std::string> executablePath() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return fail(posix::sysError("readlink", "/proc/self/exe", errno));
    // readlink cuts a long target silently and adds no NUL, so only a result shorter than the
    // buffer is known to be whole: exactly 256 bytes in the first pass means another try with 512.
    // A full buffer of 65536 ends the search.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (buf.size() >= (1u << 16))
      return fail(posix::sysError("readlink", "/proc/self/exe", ENAMETOOLONG));
    buf.resize(buf.size() * 2);
  }
}

std::uint32_t randomU32() {
  static std::random_device device;
  return static_cast<std::uint32_t>(device());
}

std::int64_t unixNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // Widened before multiplying, since a 32-bit time_t would overflow.
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace lumaret::platform

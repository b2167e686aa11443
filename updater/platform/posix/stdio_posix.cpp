// Standard streams on POSIX: raw, unbuffered descriptor I/O.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "platform/platform.h"
#include "platform/posix/posix_util.h"

namespace lumaret::platform {
namespace {

// A reader that went away must turn writes into EPIPE errors, never end the process.
void ignoreSigpipe() {
  static bool done = false;
  if (done) return;
  done = true;
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

// Writes everything, retrying interrupted and partial writes; returns 0 or the errno.
int writeAll(int fd, std::string_view bytes) {
  ignoreSigpipe();
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {  // a non-blocking descriptor we inherited
        pollfd pfd{fd, POLLOUT, 0};
        ::poll(&pfd, 1, -1);
        continue;
      }
      return errno;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

// A pipe holds 64 KiB by default, so a request body of 32 MiB crosses it in 512 hand-overs,
// each waking both sides. Linux lets a process grow a pipe it reads up to a limit (1 MiB unless
// the administrator changed it); a refusal (that limit, a per-user quota, not a pipe at all)
// leaves the input as it was.
void widenInputPipe() {
#ifdef F_SETPIPE_SZ
  static bool done = false;
  if (done) return;
  done = true;
  constexpr int kWidePipeBytes = 1024 * 1024;
  (void)::fcntl(STDIN_FILENO, F_SETPIPE_SZ, kWidePipeBytes);
#endif
}

// Reads this large are the body of a large request.
constexpr std::size_t kLargeReadBytes = 1024 * 1024;

}  // namespace

void reopenClosedStdStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor: `fd` itself, since the ones below it are open by now.
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      (void)::dup2(null, fd);
      posix::closeFd(null);
    }
  }
}

void setBinaryStdio() {
  ignoreSigpipe();
  // Nothing should go through stdio, but if something does it must not sit in a buffer.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
}

void preferLargePages(char* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
  // madvise takes whole pages: the part of the buffer that covers them.
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pageSize <= 0) return;
  const auto page = static_cast<std::uintptr_t>(pageSize);
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

Result<std::size_t> readStdin(char* buffer, std::size_t size) {
  if (size >= kLargeReadBytes) widenInputPipe();
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd pfd{STDIN_FILENO, POLLIN, 0};
      ::poll(&pfd, 1, -1);
      continue;
    }
    return fail(posix::sysError("read", "standard input", errno));
  }
}

Status writeStdout(std::string_view bytes) {
  if (int err = writeAll(STDOUT_FILENO, bytes); err != 0) {
    return fail(posix::sysError("write", "standard output", err));
  }
  return ok();
}

void printOut(std::string_view text) { (void)writeAll(STDOUT_FILENO, text); }
void printErr(std::string_view text) { (void)writeAll(STDERR_FILENO, text); }

bool stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace lumaret::platform

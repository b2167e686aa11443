// Child processes on POSIX: posix_spawnp with an explicit argument vector (no shell), one pipe
// for the captured output, every other descriptor of ours closed in the child.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix_util.h"

extern char** environ;

namespace lumaret::platform {
namespace {

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

Error startError(std::string_view program, int err) {
  return posix::sysError("start", program, err);
}

/// The default disposition of SIGPIPE (it may be ignored in this process, see setBinaryStdio)
/// and no blocked signal for the child.
void childSignals(posix_spawnattr_t* attr, short extraFlags) {
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(attr, &defaults);
  sigset_t noMask;
  sigemptyset(&noMask);
  posix_spawnattr_setsigmask(attr, &noMask);
  posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extraFlags);
}

/// Our own descriptors are all close-on-exec; this also catches any a library left open.
void closeTheRest(posix_spawn_file_actions_t* fa) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(fa, STDERR_FILENO + 1);
#else
  (void)fa;
#endif
}

/// The argument vector: `prog` first, then `args`; false when an argument holds a NUL.
bool argumentVector(std::string& prog, const std::vector<std::string>& args,
                    std::vector<char*>& argv) {
  for (const std::string& a : args) {
    if (a.find('\0') != std::string::npos) return false;
  }
  argv.push_back(prog.data());
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return true;
}

/// Reads the child's output into `output` (at most kMaxProcessOutput bytes kept) until the
/// pipe ends or, with a limit, until `deadline`. False when the deadline passed first.
bool readOutput(int fd, std::string& output, bool limited,
                std::chrono::steady_clock::time_point deadline) {
  char buf[16 * 1024];
  for (;;) {
    if (limited) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
      if (ready < 0 && errno != EINTR) return true;
      if (ready <= 0) continue;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return true;  // nothing more can be read; the child is still waited for
    }
    if (n == 0) return true;
    size_t room = kMaxProcessOutput - output.size();
    output.append(buf, std::min(room, static_cast<size_t>(n)));
  }
}

/// Waits for the child, at most until `deadline` when `limited`; false when it was still
/// running then. `status` receives the wait status.
bool waitChild(pid_t pid, int& status, bool limited, std::chrono::steady_clock::time_point deadline,
               int& err) {
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, limited ? WNOHANG : 0);
    if (got == pid) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(5'000);
  }
}

}  // namespace

Result<ProcessResult> runProcess(std::string_view program, const std::vector<std::string>& args,
                                 const ProcessOptions& options) {
  std::string prog;
  if (!posix::toCPath(program, prog) || prog.empty()) return fail(startError(program, EINVAL));
  std::vector<char*> argv;
  if (!argumentVector(prog, args, argv)) return fail(startError(program, EINVAL));

  bool wantPipe = options.captureStdout || options.mergeStderr;
  int fds[2] = {-1, -1};
  if (wantPipe && ::pipe2(fds, O_CLOEXEC) != 0)
    return fail(posix::sysError("pipe", program, errno));

  SpawnSetup setup;
  auto* fa = &setup.actions;
  if (!options.inheritStdin) {
    posix_spawn_file_actions_addopen(fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (options.captureStdout) {
    posix_spawn_file_actions_adddup2(fa, fds[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (options.mergeStderr) {
    posix_spawn_file_actions_adddup2(fa, fds[1], STDERR_FILENO);
  } else if (options.discardStderr) {
    posix_spawn_file_actions_addopen(fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  closeTheRest(fa);
  childSignals(&setup.attr, 0);

  pid_t pid = 0;
  int err = ::posix_spawnp(&pid, prog.c_str(), fa, &setup.attr, argv.data(), environ);
  if (wantPipe) posix::closeFd(fds[1]);
  if (err != 0) {
    if (wantPipe) posix::closeFd(fds[0]);
    return fail(startError(program, err));
  }

  const bool limited = options.timeLimit.count() > 0;
  const auto deadline = std::chrono::steady_clock::now() + options.timeLimit;
  ProcessResult result;
  bool inTime = true;
  if (wantPipe) {
    inTime = readOutput(fds[0], result.output, limited, deadline);
    posix::closeFd(fds[0]);
  }
  int status = 0;
  int waitErr = 0;
  if (inTime) inTime = waitChild(pid, status, limited, deadline, waitErr);
  if (!inTime) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(Error("run " + std::string(program) + ": time limit exceeded"));
  }
  if (waitErr != 0) return fail(posix::sysError("wait", program, waitErr));
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exitCode = 128 + WTERMSIG(status);
  }
  return result;
}

Status startDetached(std::string_view program, const std::vector<std::string>& args) {
  std::string prog;
  if (!posix::toCPath(program, prog) || prog.empty()) return fail(startError(program, EINVAL));
  std::vector<char*> argv;
  if (!argumentVector(prog, args, argv)) return fail(startError(program, EINVAL));
  SpawnSetup setup;
  auto* fa = &setup.actions;
  posix_spawn_file_actions_addopen(fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  closeTheRest(fa);
  // A session of its own: a signal to our process group (a terminal's, a browser's) misses it.
  childSignals(&setup.attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  if (int err = ::posix_spawnp(&pid, prog.c_str(), fa, &setup.attr, argv.data(), environ);
      err != 0) {
    return fail(startError(program, err));
  }
  return ok();
}

}  // namespace lumaret::platform

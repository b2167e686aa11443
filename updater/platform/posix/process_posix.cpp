// Child processes on POSIX: posix_spawnp with an explicit argument vector (no shell), one pipe
// for the captured output, every other descriptor of ours closed in the child.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

Result<ProcessResult> runProcess(std::string_view program, const std::vector<std::string>& args,
                                 const ProcessOptions& options) {
  std::string prog;
  if (!posix::toCPath(program, prog) || prog.empty()) return fail(startError(program, EINVAL));
  for (const std::string& a : args) {
    if (a.find('\0') != std::string::npos) return fail(startError(program, EINVAL));
  }
  std::vector<char*> argv;
  argv.push_back(prog.data());
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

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
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Our own descriptors are all close-on-exec; this also catches any a library left open.
  posix_spawn_file_actions_addclosefrom_np(fa, STDERR_FILENO + 1);
#endif
  // SIGPIPE may be ignored in this process (see setBinaryStdio); children get the default back.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  sigset_t noMask;
  sigemptyset(&noMask);
  posix_spawnattr_setsigmask(&setup.attr, &noMask);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = 0;
  int err = ::posix_spawnp(&pid, prog.c_str(), fa, &setup.attr, argv.data(), environ);
  if (wantPipe) posix::closeFd(fds[1]);
  if (err != 0) {
    if (wantPipe) posix::closeFd(fds[0]);
    return fail(startError(program, err));
  }

  ProcessResult result;
  if (wantPipe) {
    char buf[16 * 1024];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;  // nothing more can be read; the child is still waited for below
      }
      if (n == 0) break;
      size_t room = kMaxProcessOutput - result.output.size();
      result.output.append(buf, std::min(room, static_cast<size_t>(n)));
    }
    posix::closeFd(fds[0]);
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(posix::sysError("wait", program, errno));
  }
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exitCode = 128 + WTERMSIG(status);
  }
  return result;
}

}  // namespace lumaret::platform

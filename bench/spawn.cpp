// Runs one program and records its wall time and peak resident memory, as /usr/bin/time does.
//
//   spawn <result-file> <program> [arguments...]
//
// The program inherits standard input, output and error. The result file gets one line:
// "<wall nanoseconds> <peak resident KiB> <exit status> <CPU nanoseconds> <minor faults>", the
// peak, CPU time (user + system) and faults being the kernel's figures for the program and every
// child it waited for. CPU time and minor faults depend far less on other load than wall time. A
// small launcher is needed because a process started straight from the benchmark script would be
// charged, at its exec, with the resident memory of the script it was forked from.
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: spawn <result-file> <program> [arguments...]\n");
    return 2;
  }
  timespec start{}, end{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  const pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) return 2;
  clock_gettime(CLOCK_MONOTONIC, &end);
  const long long ns = (end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) return 2;
  const long long cpu = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000000LL +
                        (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1000LL;
  std::fprintf(out, "%lld %ld %d %lld %ld\n", ns, usage.ru_maxrss, code, cpu, usage.ru_minflt);
  return std::fclose(out) == 0 ? 0 : 2;
}

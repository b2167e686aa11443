// A small program the platform tests start as a real child process. The first argument picks
// what it does; it never links GoogleTest.
//
//   echo-args <args...>        writes each argument as "<byte length>:<bytes>\n"
//   lock <path>                takes the lock: prints "locked" (exit 0) or the error (exit 3)
//   lock-and-exit <path>       takes the lock and ends without releasing it (exit 0)
//   lock-gated <path> <gate>   "lock", pausing between open and lock at <gate> (test builds:
//                              see LUMARET_LOCK_GATE)
//   write-until-error          writes to standard output until a write fails, then says so on
//                              standard error ("write failed") and exits 0
//   print-err <text>           printErr(text)
//   exit <n>                   exits with status n
//   emit <n>                   writes n bytes "x" to standard output
//   list-dir <path>            writes the names in the folder, one per line
//   atomic-write <path> <data> atomicWrite(path, data, 0600); exit 0, or 5 with the error
//   sleep <ms>                 prints "sleeping", then sleeps that long and exits 0
//   write-later <ms> <path>    sleeps, then writes "written" to <path> (atomically)
#include <chrono>
#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

#include "folder/durable.h"
#include "platform/platform.h"

using namespace lumaret;

int main(int argc, char** argv) {
  std::vector<std::string> args = platform::commandLineArguments(argc, argv);
  if (args.empty()) return 2;
  std::string mode = args[0];
  platform::setBinaryStdio();

  if (mode == "echo-args") {
    std::string out;
    for (size_t i = 1; i < args.size(); ++i) {
      out += std::to_string(args[i].size()) + ":" + args[i] + "\n";
    }
    return platform::writeStdout(out) ? 0 : 1;
  }
  if (mode == "lock-gated" && args.size() == 3) {
    if (!platform::setEnvVar("LUMARET_LOCK_GATE", args[2])) return 2;
    mode = "lock";
    args.pop_back();
  }
  if ((mode == "lock" || mode == "lock-and-exit") && args.size() == 2) {
    auto lock = platform::lockFile(args[1]);
    if (!lock) {
      platform::printOut(lock.error().message());
      return 3;
    }
    platform::printOut("locked");
    if (mode == "lock-and-exit") std::_Exit(0);  // the system must release it at process end
    return 0;
  }
  if (mode == "write-until-error") {
    std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 100'000; ++i) {
      if (!platform::writeStdout(chunk)) {
        platform::printErr("write failed");
        return 0;
      }
    }
    return 4;
  }
  if (mode == "print-err" && args.size() == 2) {
    platform::printErr(args[1]);
    return 0;
  }
  if (mode == "list-dir" && args.size() == 2) {
    auto entries = platform::listDir(args[1]);
    if (!entries) return 1;
    std::string out;
    for (const auto& e : *entries) out += e.name + "\n";
    return platform::writeStdout(out) ? 0 : 1;
  }
  if (mode == "exit" && args.size() == 2) return std::atoi(args[1].c_str());
  if (mode == "emit" && args.size() == 2) {
    return platform::writeStdout(std::string(std::strtoul(args[1].c_str(), nullptr, 10), 'x')) ? 0
                                                                                               : 1;
  }
  if (mode == "sleep" && args.size() == 2) {
    platform::printOut("sleeping");
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(args[1].c_str())));
    return 0;
  }
  if (mode == "write-later" && args.size() == 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(args[1].c_str())));
    return atomicWrite(args[2], "written", 0600) ? 0 : 5;
  }
  if (mode == "atomic-write" && args.size() == 3) {
    if (auto st = atomicWrite(args[1], args[2], 0600); !st) {
      platform::printErr(st.error().message());
      return 5;
    }
    return 0;
  }
  return 2;
}

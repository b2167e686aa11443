// Test tool: takes the exclusive lock of one lock file exactly as the program does (another
// process, the platform layer's own lockFile), writes "locked" and a line feed on standard
// output, and holds the lock until its standard input ends.
//
//   hold_lock <lock file>
//
// Status 1 with the error's text on standard error when the lock cannot be taken, 2 on a wrong
// command line.
#include <string>

#include "platform/platform.h"

int main(int argc, char** argv) {
  using namespace lumaret;
  const auto args = platform::commandLineArguments(argc, argv);
  if (args.size() != 1) {
    platform::printErr("usage: hold_lock <lock file>\n");
    return 2;
  }
  auto lock = platform::lockFile(args[0]);
  if (!lock) {
    platform::printErr(lock.error().message() + "\n");
    return 1;
  }
  platform::printOut("locked\n");
  char buffer[256];
  for (;;) {
    auto n = platform::readStdin(buffer, sizeof buffer);
    if (!n || *n == 0) break;
  }
  return 0;
}

// Test tool (Windows only): holds a file or folder open the way a virus scanner or the search
// indexer does for a moment after a file was written: read access, with read and write sharing
// but WITHOUT delete sharing, so that nobody can move or remove it meanwhile. Writes "held" and
// a line feed on standard output once the handle is open, and closes it when its standard input
// ends.
//
//   hold_file <path>
//
// Status 1 with the system's error on standard error when the path cannot be opened, 2 on a
// wrong command line.
#include <windows.h>

#include <string>

#include "platform/platform.h"
#include "platform/windows/win_util.h"

int main(int argc, char** argv) {
  using namespace lumaret;
  const auto args = platform::commandLineArguments(argc, argv);
  if (args.size() != 1) {
    platform::printErr("usage: hold_file <path>\n");
    return 2;
  }
  std::wstring w;
  if (!platform::win::toSystemPath(args[0], w)) return 2;
  platform::win::Handle held(CreateFileW(w.c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!held.valid()) {
    platform::printErr(platform::win::lastError("open", args[0]).message() + "\n");
    return 1;
  }
  platform::setBinaryStdio();
  platform::printOut("held\n");
  char buffer[256];
  for (;;) {
    auto n = platform::readStdin(buffer, sizeof buffer);
    if (!n || *n == 0) break;
  }
  return 0;
}

// A stand-in helper program for the replacement tests. Copied into a state directory as
// "lumaret-updater-<version>", it answers --version as a helper of that version would. What it
// does otherwise is chosen by the tail of its own file: the tests append "\nSTUB-MODE:<mode>"
// to its bytes, which also makes each test program distinct:
//   hang           --version never answers (the time limit must end it)
//   version=<v>    --version names <v> instead of the version in the file name
//   fail           --version exits with status 3
// Any other command line prints "stub <version>" and exits 0.
#include <chrono>
#include <string>
#include <thread>

#include "core/path.h"
#include "platform/platform.h"
#include "selfupdate/host_copies.h"

using namespace lumaret;

int main(int argc, char** argv) {
  const std::vector<std::string> args = platform::commandLineArguments(argc, argv);
  auto self = platform::executablePath();
  if (!self) return 2;
  const std::string version = copyVersion(baseName(*self)).value_or("unversioned");
  auto bytes = platform::readFile(*self);
  std::string mode;
  if (bytes) {
    constexpr std::string_view kMarker = "\nSTUB-MODE:";
    if (auto at = bytes->rfind(kMarker); at != std::string::npos) {
      mode = bytes->substr(at + kMarker.size());
    }
  }
  if (args.size() == 1 && args[0] == "--version") {
    if (mode == "hang") {
      std::this_thread::sleep_for(std::chrono::minutes(5));
      return 0;
    }
    if (mode == "fail") return 3;
    const std::string said = mode.starts_with("version=") ? mode.substr(8) : version;
    platform::printOut("lumaret-updater " + said + "\n");
    return 0;
  }
  platform::printOut("stub " + version + "\n");
  return 0;
}

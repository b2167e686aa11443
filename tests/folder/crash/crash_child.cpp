// Child process of the crash tests: runs apply or recoverUpdate on a folder that the test has
// prepared, and nothing else, so that every mutating step it takes belongs to the operation
// under test. The platform layer's test hooks kill it at the requested step.
//
//   folder_crash_child apply   <crash-at> <count-file> <folder> <updater-dir> <stage-dir>
//   <backup-file> folder_crash_child recover <crash-at> <count-file> <folder> <updater-dir>
//
// <crash-at> 0 runs to the end; <count-file> "-" records no count. Exit status: 0 success,
// 1 the operation failed (its message on standard output), 2 wrong arguments.
#include <optional>
#include <string>
#include <vector>

#include "folder/journal.h"
#include "platform/platform.h"

using namespace lumaret;

int main(int argc, char** argv) {
  std::vector<std::string> args = platform::commandLineArguments(argc, argv);
  bool isApply = args.size() == 7 && args[0] == "apply";
  bool isRecover = args.size() == 5 && args[0] == "recover";
  if (!isApply && !isRecover) {
    platform::printErr("usage: folder_crash_child apply|recover <crash-at> <count-file> ...\n");
    return 2;
  }
  // Steered through the environment of this process only, so the test process itself never
  // runs with a crash point armed.
  if (args[1] != "0" && !platform::setEnvVar("LUMARET_CRASH_AT", args[1])) return 2;
  if (args[2] != "-" && !platform::setEnvVar("LUMARET_CRASH_COUNT_FILE", args[2])) return 2;

  std::optional<Error> error;
  std::string outcome;
  if (isApply) {
    auto backup = platform::readFile(args[6]);
    if (!backup) {
      platform::printErr(backup.error().message() + "\n");
      return 2;
    }
    ApplyResult r = apply(args[3], args[4], args[5], *backup, [](const Response&) {});
    error = r.error;
    outcome = r.backupPath;
  } else {
    Status s = recoverUpdate(args[3], args[4]);
    if (!s) error = s.error();
  }
  if (error) {
    platform::printOut(error->message());
    return 1;
  }
  platform::printOut(outcome);
  return 0;
}

// Child process of the power-cut tests: one request of the host on an extension folder, or the
// headless preparation of a fresh one, with the release host replaced by two files, and nothing
// else. The platform layer's test hooks trace every mutating step and kill it at the requested
// one.
//
//   power_cut_child update|status|install <crash-at> <count-file> <trace-file> <state-dir>
//                   <public-key> <feed-file> <package-file> <folder> [<backup-file>]
//
// `update` and `status` handle that request for <folder> (update sends the backup file's bytes),
// `install` runs the headless preparation with <folder> as the chosen folder. <crash-at> 0 runs
// to the end; "-" as <count-file> or <trace-file> records nothing. Output: the states of the
// frames, separated by spaces, or the error; headless mode prints its own lines. Exit status: 0
// success, 1 failure, 2 wrong arguments.
#include <string>
#include <vector>

#include "host/handler.h"
#include "install/entry.h"
#include "platform/platform.h"
#include "release/download.h"
#include "release/feed.h"
#include "release/file_download.h"

using namespace lumaret;

namespace {
constexpr char kReleaseHost[] = "release.test";
constexpr char kProgramVersion[] = "1.0.0";
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = platform::commandLineArguments(argc, argv);
  const bool request = args.size() >= 9 && (args[0] == "update" || args[0] == "status");
  const bool install = args.size() == 9 && args[0] == "install";
  if (!request && !install) {
    platform::printErr("usage: power_cut_child update|status|install <crash-at> ...\n");
    return 2;
  }
  auto feed = platform::readFile(args[6]);
  auto package = platform::readFile(args[7]);
  auto backup = args.size() > 9 ? platform::readFile(args[9]) : Result<std::string>("");
  if (!feed || !package || !backup) return 2;
  fetch() = [&](std::string_view url, std::int64_t) -> Result<std::string> {
    return url == feedURL(kReleaseHost) ? *feed : *package;
  };
  fetchFile() = wholeBodyFileFetcher(fetch());

  // Armed in this process only, so the test process itself never runs with a crash point.
  if (args[1] != "0" && !platform::setEnvVar("LUMARET_CRASH_AT", args[1])) return 2;
  if (args[2] != "-" && !platform::setEnvVar("LUMARET_CRASH_COUNT_FILE", args[2])) return 2;
  if (args[3] != "-" && !platform::setEnvVar("LUMARET_MUTATION_TRACE", args[3])) return 2;

  if (install) return runHeadless({kReleaseHost, {args[5]}, args[4], kProgramVersion}, args[8]);

  std::string states;
  Status handled =
      handle({kReleaseHost, {args[5]}, args[4], kProgramVersion}, args[8], args[0], *backup,
             [&](const Response& r) { states += (states.empty() ? "" : " ") + r.state; });
  if (!handled) {
    platform::printOut("error: " + handled.error().message());
    return 1;
  }
  platform::printOut(states);
  return 0;
}

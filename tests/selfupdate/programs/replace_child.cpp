// Child process of the replacement crash tests: one replaceHost run with the download replaced
// by a file, under the platform layer's test hooks (trace, kill at a step).
//
//   replace_child <crash-at> <count-file> <trace-file> <state-dir> <program-file>
//                 <running-version> <offered-version> [<offered-sha256>]
//
// <crash-at> 0 runs to the end; "-" as <count-file> or <trace-file> records nothing. The offer
// names <program-file>'s size and, unless given, its SHA-256. Output: the outcome's name, or
// "error: <text>". Exit status: 0 success, 1 failure, 2 wrong arguments.
#include <string>
#include <vector>

#include "core/crypto.h"
#include "platform/platform.h"
#include "release/download.h"
#include "release/file_download.h"
#include "selfupdate/self_update.h"

using namespace lumaret;

namespace {

const char* outcomeName(Replacement r) {
  switch (r) {
    case Replacement::kNotNewer:
      return "not-newer";
    case Replacement::kBusy:
      return "busy";
    case Replacement::kNotInstalled:
      return "not-installed";
    case Replacement::kAlreadyRegistered:
      return "already-registered";
    case Replacement::kReplaced:
      return "replaced";
    case Replacement::kCompleted:
      return "completed";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = platform::commandLineArguments(argc, argv);
  if (args.size() != 7 && args.size() != 8) {
    platform::printErr("usage: replace_child <crash-at> <count-file> <trace-file> ...\n");
    return 2;
  }
  auto program = platform::readFile(args[4]);
  if (!program) return 2;
  fetch() = [&](std::string_view, std::int64_t max) -> Result<std::string> {
    if (static_cast<std::int64_t>(program->size()) > max) return fail("over the cap");
    return *program;
  };
  fetchFile() = wholeBodyFileFetcher(fetch());
  HelperOffer offer;
  offer.version = args[6];
  offer.url = "https://release.test/extensions/lumaret-updater-" + args[6];
  offer.sha256 = args.size() == 8 ? args[7] : sha256Hex(*program);
  offer.size = static_cast<std::int64_t>(program->size());

  // Armed in this process only, so the test process itself never runs with a crash point.
  if (args[0] != "0" && !platform::setEnvVar("LUMARET_CRASH_AT", args[0])) return 2;
  if (args[1] != "-" && !platform::setEnvVar("LUMARET_CRASH_COUNT_FILE", args[1])) return 2;
  if (args[2] != "-" && !platform::setEnvVar("LUMARET_MUTATION_TRACE", args[2])) return 2;

  ReplacementSettings settings;
  settings.stateDirectory = args[3];
  settings.programVersion = args[5];
  // Long enough for a cold start under Wine; short enough for the test of a hanging program.
  settings.startLimit = std::chrono::milliseconds(8'000);
  settings.replacedCopyGrace = std::chrono::milliseconds(0);  // no browser here
  auto replaced = replaceHost(settings, offer);
  if (!replaced) {
    platform::printOut("error: " + replaced.error().message());
    return 1;
  }
  platform::printOut(outcomeName(*replaced));
  return 0;
}

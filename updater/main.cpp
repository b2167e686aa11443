// Process entry: mode selection, and host mode from the caller check to the last frame.
//
// Only this file reads the compiled-in settings (build_config.h); everything below it takes
// them as parameters, so tests can build the same program with their own values.
#include <exception>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "build_config.h"
#include "core/path.h"
#include "core/texts.h"
#include "folder/durable.h"
#include "host/frame.h"
#include "host/handler.h"
#include "host/origin.h"
#include "install/entry.h"
#include "platform/platform.h"
#include "release/download.h"
#include "release/program_file.h"
#include "selfupdate/self_update.h"

namespace lumaret {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;

std::vector<std::string> feedPublicKeys() {
  return {std::begin(build::kFeedPublicKeys), std::end(build::kFeedPublicKeys)};
}

/// The version this program was built as, read from the record that the publisher's tool reads
/// from the program file.
std::string programVersion() { return std::string(versionOfRecord(build::kVersionRecord)); }

HostSettings hostSettings() {
  return {build::kReleaseHost, feedPublicKeys(), build::kStateDirOverride, programVersion()};
}

InstallSettings installSettings() {
  return {build::kReleaseHost, feedPublicKeys(), build::kStateDirOverride, programVersion()};
}

/// Gives the module-level fetch operation the program's download settings (release host, the
/// 90-second limit, and in test builds one more trusted root). Nothing of the HTTPS or crypto
/// libraries is initialised here: a request that never downloads pays nothing for them.
void installDownloadSettings() {
  DownloadSettings settings;
  settings.releaseHost = build::kReleaseHost;
  settings.extraCaFile = build::kExtraCaFile;
  if (auto limit = platform::downloadLimitOverride()) settings.timeout = *limit;
  setDownloadSettings(std::move(settings));
}

void sendError(std::string_view message) {
  Response response;
  response.state = "error";
  response.error = std::string(message);
  send(response);
}

/// What the host does once a request is answered and the feed names a newer helper: it starts
/// this very program again, detached, in the hidden mode kReplaceHostArgument, so that the
/// browser ending the host (Chromium does some 2 s after the extension lets go) does not end
/// the replacement. A start that fails is retried at the next request.
void installReplacementStarter() {
  replacementStarter() = [] {
    if (auto self = platform::executablePath()) {
      (void)platform::startDetached(*self, {std::string(kReplaceHostArgument)});
    }
  };
}

/// The hidden mode: the replacement itself. Quiet: nothing reads its output.
int runReplacement() {
  const StateDir dir = stateDir(build::kStateDirOverride);
  if (dir.error) return kExitFailure;
  ReplacementSettings settings;
  settings.stateDirectory = dir.path;
  settings.programVersion = programVersion();
  return runHostReplacement(settings, {build::kReleaseHost, feedPublicKeys()});
}

/// Host mode. Status 1 with no output at all while the caller or its folder cannot be
/// established; from the moment the request frame is attempted, every outcome is a frame and
/// status 0. Nothing is ever written to standard error here.
int runHost(const HostSettings& settings, std::string_view origin) {
  const auto id = extensionIdFromOrigin(origin);
  if (!id) return kExitFailure;

  const StateDir dir = stateDir(settings.stateDirOverride);
  if (dir.error) return kExitFailure;

  Config config;
  const Status read = readJSON(joinPath(dir.path, "config.json"), [&config](const json::Value& v) {
    return configFromJson(v, config);
  });
  if (!read || !config.roots) return kExitFailure;
  const auto root = config.roots->find(*id);
  if (root == config.roots->end()) return kExitFailure;
  const std::string folder = root->second;  // exactly as stored: no cleaning, no case folding

  platform::setBinaryStdio();
  installReplacementStarter();
  try {
    auto request = readFrame(platform::readStdin);
    if (!request) {
      sendError(request.error().message());
      return kExitOk;
    }
    // The decoder scanned the whole body, the backup member included, as well-formed JSON.
    RequestOptions options;
    options.byteProgress = request->progress == "bytes";
    const Status handled = handle(settings, folder, request->action,
                                  BackupText(request->backup(), true), emit, options);
    if (!handled) sendError(handled.error().message());
  } catch (const std::exception& e) {
    // Only an internal fault (such as memory exhaustion) gets here; it still ends as a frame.
    sendError(e.what());
  }
  return kExitOk;
}

/// The end of an interactive run: a console window of our own stays until Enter is pressed.
int endInteractive(int status) {
  platform::pauseIfOwnConsole(text::kPressEnterToClose);
  return status;
}

int run(const std::vector<std::string>& args) {
  // Questions about the program itself, before anything else; no pause, since scripts (and a
  // host checking a program it downloaded) ask them.
  if (args.size() == 1 && args[0] == "--version") {
    platform::printOut(std::string(text::kVersionPrefix) + " " + programVersion() + "\n");
    return kExitOk;
  }
  if (args.size() == 1 && args[0] == "--help") {
    platform::printOut(text::kHelp);
    return kExitOk;
  }

  installDownloadSettings();

  const bool headless = !std::string_view(build::kStateDirOverride).empty() && args.size() == 2 &&
                        args[0] == "--prepare-integration";
  if (headless) return runHeadless(installSettings(), args[1]);

  if (args.size() == 1 && args[0] == "--install") {
    const Status installed = install(installSettings());
    if (installed) return endInteractive(kExitOk);
    std::string line(text::kInstallFailedPrefix);
    line.append(" ").append(installed.error().message()).append("\n");
    platform::printErr(line);
    return endInteractive(kExitFailure);
  }

  if (args.size() == 1 && args[0] == "--update") {
    return endInteractive(runCommandLineUpdate(installSettings()));
  }

  if (args.size() == 1 && args[0] == kReplaceHostArgument) return runReplacement();

  if (args.size() == 1 && args[0] == "--uninstall") {
    return endInteractive(runUninstall(installSettings()));
  }

  if (args.empty()) {
    platform::printErr(std::string(text::kUsage) + "\n");
    return endInteractive(kExitFailure);
  }

  // Every other command line is a browser starting the host; further arguments are ignored.
  return runHost(hostSettings(), args[0]);
}

}  // namespace
}  // namespace lumaret

int main(int argc, char** argv) {
  // Before any file is opened: a closed standard stream must not become one of our files.
  lumaret::platform::reopenClosedStdStreams();
  return lumaret::run(lumaret::platform::commandLineArguments(argc, argv));
}

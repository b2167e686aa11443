// The command-line update: the way out of a release so broken that the extension cannot ask
// for its own fix. It runs the host's update request itself (handle, action "update") on every
// recorded folder, so the order of checks, the lock and the recovery are the request's own.
// Then it brings the helper itself up to date, as a host does after a request.
#include <optional>
#include <string>

#include "core/path.h"
#include "core/texts.h"
#include "folder/durable.h"
#include "host/handler.h"
#include "install/console_progress.h"
#include "install/entry.h"
#include "install/installer.h"
#include "platform/platform.h"
#include "selfupdate/self_update.h"

namespace lumaret {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;

void say(std::string_view line) { platform::printOut(std::string(line) + "\n"); }

void sayFailure(std::string_view message) {
  platform::printErr(std::string(text::kUpdateFailedPrefix) + " " + std::string(message) + "\n");
}

/// The request's progress as the installer's numbered lines; the final state is kept for the
/// folder's last line.
struct Progress {
  std::optional<Response> last;
  ConsoleProgress bytes{platform::stdoutIsTerminal()};

  Emit emit() {
    return [this](const Response& r) {
      if (r.state == "downloading" && r.received && r.total) {
        bytes.update(*r.received, *r.total);
        return;  // a byte count is no state of its own
      }
      bytes.end();
      if (r.state == "checking") {
        say(text::kProgressFeed);
      } else if (r.state == "downloading") {
        say(text::kProgressDownload);
      } else if (r.state == "backing-up") {
        say(text::kProgressReplace);
      }
      last = r;
    };
  }
};

/// One folder, start to final line. Returns whether it ended well.
bool updateFolder(const HostSettings& settings, const std::string& folder) {
  say(std::string(text::kUpdatingFolderPrefix) + " " + folder);
  Progress progress;
  RequestOptions options;
  options.byteProgress = true;
  const Status done = handle(settings, folder, "update", std::nullopt, progress.emit(), options);
  progress.bytes.end();
  if (!done) {
    sayFailure(formatMessage(text::kFolderUpdateFailedFormat, {folder, done.error().message()}));
    return false;
  }
  const Response& r = *progress.last;  // a handled update always ends with a state
  if (r.state == "restart-required" && r.release) {
    say(formatMessage(text::kUpdatedFormat,
                      {r.release->version, std::to_string(r.release->revision), folder}));
  } else {
    say(formatMessage(text::kAlreadyCurrentFormat, {std::to_string(r.revision), folder}));
  }
  return true;
}

/// The helper itself, after the folders: the replacement that the host starts after a request,
/// run here in the foreground. Nothing to do (no newer helper, or another run replacing it now)
/// is success without a line.
bool updateHelper(const InstallSettings& settings, const std::string& stateDirectory) {
  ReplacementSettings replacement;
  replacement.stateDirectory = stateDirectory;
  replacement.programVersion = settings.programVersion;
  // The helper's download shows its bytes as a folder's does, under a line that says what
  // they are (the first call comes when the download starts).
  ConsoleProgress bytes{platform::stdoutIsTerminal()};
  bool started = false;
  replacement.downloadProgress = [&](std::int64_t received, std::int64_t total) {
    if (!started) {
      started = true;
      say(text::kProgressHelperDownload);
    }
    bytes.update(received, total);
  };
  std::string version;
  auto replaced =
      replaceFromFeed(replacement, {settings.releaseHost, settings.feedPublicKeys}, &version);
  bytes.end();
  if (!replaced) {
    sayFailure(formatMessage(text::kHelperUpdateFailedFormat, {replaced.error().message()}));
    return false;
  }
  // Finishing an interrupted replacement is an update of the helper too.
  if (*replaced == Replacement::kReplaced || *replaced == Replacement::kCompleted) {
    say(formatMessage(text::kHelperUpdatedFormat, {version}));
  }
  return true;
}

}  // namespace

int runCommandLineUpdate(const InstallSettings& settings) {
  const StateDir state = stateDir(settings.stateDirOverride);
  if (state.error) {
    sayFailure(state.error->message());
    return kExitFailure;
  }
  Config config;
  const Status read =
      readJSON(joinPath(state.path, kConfigFileName),
               [&config](const json::Value& v) { return configFromJson(v, config); });
  if (!read && !read.error().isNotFound()) {
    sayFailure(read.error().message());
    return kExitFailure;
  }
  bool any = false;
  bool allWell = true;
  const HostSettings host{settings.releaseHost, settings.feedPublicKeys, settings.stateDirOverride,
                          settings.programVersion};
  if (read && config.roots) {
    for (const auto& [id, folder] : *config.roots) {
      if (folder.empty()) continue;  // an unset entry, as the installer treats it
      any = true;
      allWell = updateFolder(host, folder) && allWell;
    }
  }
  if (!any) {
    sayFailure(text::kNoFolderRecorded);
    return kExitFailure;
  }
  allWell = updateHelper(settings, state.path) && allWell;
  return allWell ? kExitOk : kExitFailure;
}

}  // namespace lumaret

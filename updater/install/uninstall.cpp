// The uninstaller: undoes what the installer wrote, in the order that stops browsers first.
//
// Only files whose names the installer (or the headless mode, or an interrupted atomicWrite)
// can have written are removed from the state directory; anything else there stays, and so
// does the state directory then. Extension folders, their working folders, journals and
// backups are never touched: they hold the user's data.
#include <optional>
#include <string>
#include <vector>

#include "core/path.h"
#include "core/texts.h"
#include "folder/durable.h"
#include "install/entry.h"
#include "install/guide.h"
#include "install/installer.h"
#include "install/registration.h"
#include "platform/platform.h"
#include "release/file_download.h"
#include "selfupdate/feed_trust.h"
#include "selfupdate/host_copies.h"
#include "selfupdate/self_update.h"

namespace lumaret {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr std::string_view kWizardName = "wizard.html";

void say(std::string_view line) { platform::printOut(std::string(line) + "\n"); }

void say(std::string_view prefix, std::string_view value) {
  platform::printOut(std::string(prefix) + " " + std::string(value) + "\n");
}

/// What a run found, for its closing lines.
struct Outcome {
  bool found = false;                ///< a registration or a file of an installation
  std::vector<std::string> folders;  ///< recorded in config.json, in ID order
  std::optional<Error> configUnreadable;
  std::optional<Error> hostInUse;  ///< the host copy could not be deleted
};

/// The folders config.json records. A missing file records none; a file that cannot be read
/// or decoded does not stop the uninstall (it is removed like the rest), it only means that
/// the closing lines cannot name the folders.
void readRecordedFolders(const std::string& configPath, Outcome& out) {
  Config config;
  Status read =
      readJSON(configPath, [&config](const json::Value& v) { return configFromJson(v, config); });
  if (!read) {
    if (!read.error().isNotFound()) out.configUnreadable = read.error();
    return;
  }
  if (!config.roots) return;
  for (const auto& [id, folder] : *config.roots) {
    if (!folder.empty()) out.folders.push_back(folder);
  }
}

/// Removes one file if it is there. Returns the removal's error; absence is success.
Result<bool> removeIfPresent(const std::string& path) {
  auto kind = platform::fileKind(path, /*followLinks=*/false);
  if (!kind) {
    if (kind.error().isNotFound()) return false;
    return fail(kind.error());
  }
  if (Status gone = platform::removePath(path); !gone) return fail(gone.error());
  return true;
}

/// True when `path` names the file this process runs from. Compared in canonical form, which
/// on Windows spells each component as stored, so neither case nor a short name hides it.
bool isOwnProgramFile(const std::string& path) {
  auto self = platform::executablePath();
  if (!self) return false;
  auto selfCanonical = platform::canonicalPath(*self);
  auto pathCanonical = platform::canonicalPath(path);
  return selfCanonical && pathCanonical && *selfCanonical == *pathCanonical;
}

/// Removes one copy of the host program; absence is success, as in removeIfPresent. The copy
/// this process runs from (the uninstaller started from the installed host) cannot simply be
/// deleted on Windows while it runs: it is moved out of the state directory and deleted once
/// the process has ended (removeRunningProgramFile). Any other copy that a running host still
/// maps fails with the removal's error.
Result<bool> removeHostCopy(const std::string& path) {
  if (!isOwnProgramFile(path)) return removeIfPresent(path);
  if (Status gone = platform::removeRunningProgramFile(path); !gone) return fail(gone.error());
  return true;
}

/// A folder lock is removed only while this process holds it: a running update keeps its lock
/// file, so that it still excludes every other request for its folder.
void removeFolderLock(const std::string& path, Outcome& out) {
  out.found = true;
  auto held = lockFile(path);
  if (!held) {
    say(text::kLockKeptPrefix, path);
    return;
  }
  // Removed while held: on Windows the lock file is open with delete sharing, so the name goes
  // when the handle closes; on POSIX at once.
  if (Status gone = platform::removePath(path); !gone) {
    say(text::kLockKeptPrefix, path);
    return;
  }
  say(text::kRemovedPrefix, path);
}

/// Guide pages, temporary files of an interrupted atomicWrite, the records of revoked keys and
/// of the host copies' origins, and folder locks: listed by their exact name patterns, regular
/// files only.
Status removeListedFiles(const std::string& state, Outcome& out) {
  auto entries = platform::listDir(state);
  if (!entries) return fail(entries.error());
  for (const platform::DirEntry& entry : *entries) {
    if (entry.kind != platform::FileKind::kRegular) continue;
    const std::string path = joinPath(state, entry.name);
    if (isFolderLockName(entry.name) || entry.name == kReplaceLockName) {
      removeFolderLock(path, out);
    } else if (isGuidePageName(entry.name) || isTempFileName(entry.name) ||
               isFeedTrustRecordName(entry.name) || isStatePartialName(entry.name)) {
      if (Status gone = platform::removePath(path); !gone) return fail(gone.error());
      out.found = true;
      say(text::kRemovedPrefix, path);
    }
  }
  return ok();
}

/// Every host copy: the installer's, and those of the host's own replacements. A running host
/// keeps its program file on Windows; the rest goes all the same.
void removeHostCopies(const std::string& state, Outcome& out) {
  auto entries = platform::listDir(state);
  if (!entries) return;
  for (const platform::DirEntry& entry : *entries) {
    if (entry.kind != platform::FileKind::kRegular || !isHostCopyName(entry.name)) continue;
    const std::string path = joinPath(state, entry.name);
    out.found = true;
    // The copy this run is started from is moved aside and removed once the run has ended.
    auto gone = removeHostCopy(path);
    if (!gone) {
      if (!out.hostInUse) out.hostInUse = gone.error();
      continue;
    }
    if (*gone) say(text::kRemovedPrefix, path);
  }
}

Status uninstallRun(const InstallSettings& settings, Outcome& out) {
  // Without a state directory to look in, nothing is touched, registrations included: they
  // would go while the files they point to stay where no later run can find them.
  auto statePath = stateDirPath(settings.stateDirOverride);
  if (!statePath) return fail(statePath.error());
  std::string state = std::move(*statePath);
  if (auto absolute = platform::absolutePath(state)) state = std::move(*absolute);
  auto stateKind = platform::fileKind(state, /*followLinks=*/true);
  if (!stateKind && !stateKind.error().isNotFound()) return fail(stateKind.error());
  // Without a state directory nothing of ours is there to lock or remove; it is not created
  // just to be removed again. Registrations are still looked for.
  const bool haveState = stateKind && *stateKind == platform::FileKind::kDirectory;

  Unlock installLock;
  Unlock replaceLock;
  std::vector<std::string> listedManifests;
  const std::string lockPath = joinPath(state, kInstallLockName);
  if (haveState) {
    auto lock = lockFile(lockPath);
    if (!lock) return fail(text::kInstallerBusy);
    installLock = std::move(*lock);
    // A replacement that runs now ends first: it could write a copy or a manifest after they
    // were removed. It is asked to stop by the removal of the state directory's manifest (it
    // writes nothing once that is gone, and abandons its download within about a second).
    // Should it miss that (a replacement by a helper from before this rule, or one that was
    // just rewriting that manifest), it still ends within kReplaceLongest, as its download and
    // start check are time-limited; one that holds the lock longer is not ours to outwait, and
    // the uninstall does not report a success that a late write could undo.
    auto replacing = lockFile(joinPath(state, kReplaceLockName));
    if (!replacing && replacing.error().is(SysKind::kBusy)) {
      const std::string manifest = stateManifestPath(state);
      if (auto removed = removeIfPresent(manifest); removed && *removed) {
        out.found = true;
        say(text::kRemovedPrefix, manifest);
      }
      replacing = waitForReplaceLock(state, kReplaceLongest);
    }
    if (!replacing) {
      if (replacing.error().is(SysKind::kBusy)) return fail(text::kUpdateBusy);
      return fail(replacing.error());
    }
    replaceLock = std::move(*replacing);
    readRecordedFolders(joinPath(state, kConfigFileName), out);
    // The manifests the installer and the replacement wrote, wherever the environment of
    // this run points.
    if (auto record = readRegistrationRecord(state)) listedManifests = std::move(record->manifests);
  }

  // Registrations first: from here on no browser starts a new host.
  Status unregistered = unregisterHost([&out](std::string_view where) {
    out.found = true;
    say(text::kUnregisteredPrefix, where);
  });
  if (!unregistered) return unregistered;
  for (const std::string& listed : listedManifests) {
    auto removed = removeIfPresent(listed);
    if (!removed)
      return fail(formatMessage(text::kUnregisterFailedFormat, {removed.error().message()}));
    if (*removed) {
      out.found = true;
      say(text::kUnregisteredPrefix, listed);
      // The folder the installer made for it goes when nothing else is in it.
      const std::string hosts = dirName(listed);
      if (auto left = platform::listDir(hosts); left && left->empty()) {
        (void)platform::removePath(hosts);
      }
    }
  }
  if (!haveState) return ok();

  const std::string manifest = std::string(kNativeHostName) + ".json";
  for (std::string_view name :
       {std::string_view(manifest), kRegistrationRecordName, kConfigFileName, kWizardName}) {
    const std::string path = joinPath(state, name);
    auto removed = removeIfPresent(path);
    if (!removed) return fail(removed.error());
    if (*removed) {
      out.found = true;
      say(text::kRemovedPrefix, path);
    }
  }
  removeHostCopies(state, out);
  // The replacement's lock goes while held, like install.lock below.
  if (replaceLock) {
    (void)platform::removePath(joinPath(state, kReplaceLockName));
    replaceLock.reset();
  }
  if (Status listed = removeListedFiles(state, out); !listed) return listed;

  // install.lock goes while it is still held, then the lock is released.
  if (Status gone = platform::removePath(lockPath); !gone) return fail(gone.error());
  installLock.reset();

  auto left = platform::listDir(state);
  if (!left) return fail(left.error());
  if (!left->empty()) {
    if (out.found) say(text::kStateKeptPrefix, state);
    return ok();
  }
  if (Status gone = platform::removePath(state); !gone) return fail(gone.error());
  if (out.found) say(text::kRemovedPrefix, state);
  return ok();
}

int failed(std::string_view message) {
  platform::printErr(std::string(text::kUninstallFailedPrefix) + " " + std::string(message) + "\n");
  return kExitFailure;
}

}  // namespace

int runUninstall(const InstallSettings& settings) {
  Outcome out;
  if (Status done = uninstallRun(settings, out); !done) return failed(done.error().message());
  if (!out.found) {
    say(text::kNothingInstalled);
    return kExitOk;
  }
  if (!out.hostInUse) say(text::kUninstalled);
  for (const std::string& folder : out.folders) say(text::kFolderKeptPrefix, folder);
  if (out.configUnreadable) {
    say(formatMessage(text::kConfigUnreadableFormat, {out.configUnreadable->message()}));
  }
  if (!out.folders.empty() || out.configUnreadable) say(text::kDataStays);
  say(text::kRemoveFromBrowser);
  // The program file is what was to be removed: a run that leaves it is not a success, and the
  // user has something left to do.
  if (out.hostInUse) {
    return failed(formatMessage(text::kHostInUseFormat, {out.hostInUse->message()}));
  }
  return kExitOk;
}

}  // namespace lumaret

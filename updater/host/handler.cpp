// The request handler: the update policy of the system, as the order of its steps.
#include "host/handler.h"

#include <optional>
#include <string>

#include "core/path.h"
#include "core/texts.h"
#include "folder/durable.h"
#include "folder/journal.h"
#include "folder/retention.h"
#include "folder/validate.h"
#include "platform/platform.h"
#include "release/download.h"
#include "release/feed.h"
#include "release/file_download.h"
#include "release/package.h"
#include "selfupdate/feed_trust.h"
#include "selfupdate/host_copies.h"
#include "selfupdate/self_update.h"

namespace lumaret {
namespace {

constexpr std::string_view kUpdaterDirName = ".lm-updater";
constexpr std::string_view kStagePrefix = ".lm-stage-";
constexpr std::string_view kPackagePartialPrefix = "package-";
constexpr unsigned kDirMode = 0700;

bool supportedAction(std::string_view action) {
  return action == "status" || action == "check" || action == "update";
}

Response stateOnly(std::string_view state) {
  Response r;
  r.state = std::string(state);
  return r;
}

/// Removes the staging folder and everything in it when the handler returns, on every way out.
/// A failed removal is ignored: the request's own outcome is what the user must see.
class StageRemoval {
 public:
  explicit StageRemoval(std::string path) : path_(std::move(path)) {}
  ~StageRemoval() { (void)platform::removeAll(path_); }
  StageRemoval(const StageRemoval&) = delete;
  StageRemoval& operator=(const StageRemoval&) = delete;

 private:
  std::string path_;
};

/// Backup and swap of a staged, checked tree; the final frame.
Status finishUpdate(std::string_view folder, const std::string& updaterDir,
                    const std::string& stage, const Release& release,
                    std::optional<BackupText> backup, const Emit& emit) {
  emit(stateOnly("backing-up"));
  ApplyResult applied = apply(folder, updaterDir, stage, backup, emit);
  if (applied.error) return fail(std::move(*applied.error));

  Response done = stateOnly("restart-required");
  done.release = release;
  done.backupPath = applied.backupPath;
  done.revision = release.revision;  // the new revision, not the one that was installed
  emit(done);
  // Only once nothing can undo this update: before that, the old code copies may be all that a
  // rollback has. Interrupted, it leaves a state every request accepts, finished next time.
  if (applied.durable) (void)pruneBackups(updaterDir);
  return ok();
}

/// The download part of `update`: package, staging folder, extraction, swap.
Status runUpdate(std::string_view folder, const std::string& updaterDir, const Release& release,
                 const Manifest& manifest, std::optional<BackupText> backup, const Emit& emit,
                 const RequestOptions& options) {
  Response downloading = stateOnly("downloading");
  downloading.release = release;
  emit(downloading);

  FileDownload download;
  download.url = release.url;
  download.size = release.size;
  download.sha256 = release.sha256;
  download.folder = updaterDir;
  download.prefix = std::string(kPackagePartialPrefix);
  download.record = partialRecordName(release.version, release.revision, release.sha256);
  if (options.byteProgress) {
    download.progress = [&emit](std::int64_t received, std::int64_t total) {
      Response bytes = stateOnly("downloading");
      bytes.received = received;
      bytes.total = total;
      emit(bytes);
    };
  }
  auto package = fetchFile()(download);
  if (!package) return fail(package.error());

  auto stage = platform::makeUniqueDir(folder, kStagePrefix, kDirMode);
  if (!stage) return fail(stage.error());
  const StageRemoval removeStage(*stage);
  const Status unpacked = unpackFile(*package, *stage, release, manifest);
  // The checked package serves this one extraction: extracted or refused, it goes before the
  // swap. A failed removal leaves a complete file that the next download checks and reuses.
  (void)platform::removePath(*package);
  if (!unpacked) return fail(unpacked.error());
  return finishUpdate(folder, updaterDir, *stage, release, backup, emit);
}

/// Everything after the lock: runs while the caller holds it, so the lock outlives every
/// resource taken here (the staging folder is removed before the lock is released).
Status handleLocked(const HostSettings& settings, std::string_view stateDirectory,
                    std::string_view folder, std::string_view action,
                    std::optional<BackupText> backup, const Emit& emit,
                    const RequestOptions& options, bool& fetchedFeed,
                    std::optional<HelperProgram>& helper) {
  // The recorded folder must still be exactly where and what the installer recorded.
  auto canonical = platform::canonicalPath(folder);
  if (!canonical || *canonical != folder) return fail(text::kFolderMoved);

  const std::string updaterDir = joinPath(folder, kUpdaterDirName);
  if (auto st = platform::makeDirs(updaterDir, kDirMode); !st) return fail(st.error());
  if (auto st = safeWorkingFolder(updaterDir); !st) return fail(st.error());
  if (auto st = recoverUpdate(folder, updaterDir); !st) return fail(st.error());

  auto manifest = validateCanonicalRoot(folder);
  if (!manifest) return fail(manifest.error());
  auto current = revision(folder);
  if (!current) return fail(text::kNoRevision);

  if (action == "status") {
    Response ready = stateOnly("ready");
    ready.root = std::string(folder);
    ready.revision = *current;
    emit(ready);
    return ok();
  }

  emit(stateOnly("checking"));
  auto feed = fetch()(feedURL(settings.releaseHost), kMaxFeedBytes);
  if (!feed) return fail(feed.error());
  auto verified = verifyFeedRecorded(*feed, settings.feedPublicKeys, stateDirectory);
  if (!verified) return fail(verified.error());
  const Release* release = &verified->release;
  fetchedFeed = true;
  helper = helperFor(*release, kThisPlatform, settings.releaseHost);

  // A release is installed only when its revision is strictly greater and its version not
  // lower; an equal revision is current whatever the versions say; all else is a downgrade.
  if (*current > release->revision || !newerVersion(release->version, manifest->version)) {
    return fail(text::kDowngrade);
  }
  if (release->revision == *current) {
    Response same = stateOnly("current");
    same.revision = *current;
    emit(same);
    return ok();
  }
  if (action == "check") {
    Response available = stateOnly("available");
    available.release = *release;
    emit(available);
    return ok();
  }
  return runUpdate(folder, updaterDir, *release, *manifest, backup, emit, options);
}

}  // namespace

Status handle(const HostSettings& settings, std::string_view folder, std::string_view action,
              std::optional<BackupText> backup, const Emit& emit, const RequestOptions& options) {
  if (!supportedAction(action)) return fail(text::kUnsupportedAction);

  const StateDir dir = stateDir(settings.stateDirOverride);
  if (dir.error) return fail(*dir.error);

  std::optional<HelperProgram> helper;
  bool fetchedFeed = false;
  Status handled = ok();
  {
    // Whatever keeps the lock from being taken (held elsewhere, file not openable) is "busy".
    auto lock = lockFile(folderLockPath(dir.path, folder));
    if (!lock) return fail(text::kUpdateBusy);
    // `lock` is released at the end of this block, after everything handleLocked acquired.
    handled = handleLocked(settings, dir.path, folder, action, backup, emit, options, fetchedFeed,
                           helper);
  }
  // Once the request is answered and its folder is free: when the signed feed names a newer
  // helper, or the registration is unfinished (a manifest that does not name the registered
  // copy, or a copy that nothing names), the replacement runs on its own. It never changes
  // this request's outcome.
  if (fetchedFeed && ((helper && versionAbove(helper->version, settings.programVersion)) ||
                      registrationUnfinished(dir.path))) {
    replacementStarter()();
  }
  return handled;
}

}  // namespace lumaret

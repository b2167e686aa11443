#include "install/prepare.h"

#include <algorithm>

#include "core/path.h"
#include "core/texts.h"
#include "folder/durable.h"
#include "folder/validate.h"
#include "install/console_progress.h"
#include "platform/platform.h"
#include "release/download.h"
#include "release/feed.h"
#include "release/file_download.h"
#include "release/package.h"
#include "selfupdate/feed_trust.h"

namespace lumaret {
namespace {

constexpr unsigned kTempDirMode = 0700;
constexpr std::string_view kRequiredPermission = "nativeMessaging";

/// Removes the temporary build folder on every way out; failures are ignored. After a
/// successful rename nothing is left under the name and the removal does nothing.
class TempFolder {
 public:
  explicit TempFolder(std::string path) : path_(std::move(path)) {}
  ~TempFolder() { (void)platform::removeAll(path_); }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

bool absent(std::string_view path) {
  auto kind = platform::fileKind(path, /*followLinks=*/false);
  return !kind && kind.error().isNotFound();
}

void progress(std::string_view line) { platform::printOut(std::string(line) + "\n"); }

Result<PreparedFolder> adopt(const std::string& target) {
  if (auto manifest = validateRoot(target); !manifest) {
    return fail(Error::wrap(text::kTargetExistsFormat, manifest.error()));
  }
  if (auto number = revision(target); !number) return fail(text::kOldEditionNoHelper);
  return PreparedFolder{target, false};
}

/// Builds the target from the release; the caller holds the folder lock.
Result<PreparedFolder> build(const InstallSettings& settings, const std::string& stateDirectory,
                             const std::string& resolved, const std::string& target,
                             bool byteProgress) {
  progress(text::kProgressFeed);
  auto feed = fetch()(feedURL(settings.releaseHost), kMaxFeedBytes);
  if (!feed) return fail(feed.error());
  auto verified = verifyFeedRecorded(*feed, settings.feedPublicKeys, stateDirectory);
  if (!verified) return fail(verified.error());
  const Release* release = &verified->release;

  progress(text::kProgressDownload);
  // Kept in the state directory when the download ends early, so that the next run continues
  // it; one partial of this kind at most.
  FileDownload download;
  download.url = release->url;
  download.size = release->size;
  download.sha256 = release->sha256;
  download.folder = stateDirectory;
  download.prefix = std::string(kInstallPartialPrefix);
  download.record = partialRecordName(release->version, release->revision, release->sha256);
  ConsoleProgress bytes(platform::stdoutIsTerminal());
  if (byteProgress) {
    download.progress = [&bytes](std::int64_t received, std::int64_t total) {
      bytes.update(received, total);
    };
  }
  auto package = fetchFile()(download);
  bytes.end();
  if (!package) return fail(package.error());

  auto tempPath = platform::makeUniqueDir(resolved, kInstallTempPrefix, kTempDirMode);
  if (!tempPath) return fail(tempPath.error());
  const TempFolder temp(std::move(*tempPath));

  const Status unpacked = unpackFile(*package, temp.path(), *release, Manifest{});
  (void)platform::removePath(*package);  // it served this one extraction
  if (!unpacked) return fail(unpacked.error());
  auto manifest = validateRoot(temp.path());
  if (!manifest) return fail(manifest.error());
  if (!requestsNativeMessaging(*manifest)) return fail(text::kNoNativeMessaging);

  progress(text::kProgressInstall);
  if (!absent(target)) return fail(text::kTargetChanged);
  if (Status moved = platform::renamePath(temp.path(), target); !moved) {
    return fail(moved.error());
  }
  // unpack left the files on disk; the move that names them must be there too before anyone
  // records the folder.
  if (Status kept = platform::syncDirectory(resolved); !kept) return fail(kept.error());
  return PreparedFolder{target, true};
}

}  // namespace

bool requestsNativeMessaging(const Manifest& manifest) {
  const auto& permissions = manifest.permissions;
  return permissions && std::find(permissions->begin(), permissions->end(), kRequiredPermission) !=
                            permissions->end();
}

Result<PreparedFolder> prepareInstallation(const InstallSettings& settings, std::string_view chosen,
                                           bool byteProgress) {
  auto absolute = platform::absolutePath(chosen);
  if (!absolute) return fail(absolute.error());
  auto resolvedPath = platform::canonicalPath(*absolute);
  if (!resolvedPath) return fail(resolvedPath.error());
  const std::string resolved = std::move(*resolvedPath);

  auto kind = platform::fileKind(resolved, /*followLinks=*/true);
  if (!kind || *kind != platform::FileKind::kDirectory) return fail(text::kChooseValidFolder);

  // Only a manifest.json that is certainly absent makes this a place for a new folder; any
  // other answer treats the chosen folder as the extension folder itself.
  auto manifestKind = platform::fileKind(joinPath(resolved, "manifest.json"), true);
  const std::string target = !manifestKind && manifestKind.error().isNotFound()
                                 ? joinPath(resolved, kNewFolderName)
                                 : resolved;

  auto targetKind = platform::fileKind(target, /*followLinks=*/false);
  if (targetKind) return adopt(target);
  if (!targetKind.error().isNotFound()) return fail(targetKind.error());

  const StateDir state = stateDir(settings.stateDirOverride);
  if (state.error) return fail(*state.error);
  auto lock = lockFile(folderLockPath(state.path, target));
  if (!lock) return fail(text::kFolderInstallBusy);
  if (!absent(target)) return fail(text::kTargetAppeared);
  // The lock outlives build(), which removes its temporary folder before returning.
  return build(settings, state.path, resolved, target, byteProgress);
}

}  // namespace lumaret

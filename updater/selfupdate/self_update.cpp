#include "selfupdate/self_update.h"

#include <thread>

#include "core/crypto.h"
#include "core/path.h"
#include "core/text.h"
#include "core/texts.h"
#include "folder/durable.h"
#include "platform/platform.h"
#include "release/download.h"
#include "release/feed.h"
#include "release/file_download.h"
#include "selfupdate/host_copies.h"

namespace lumaret {
namespace {

constexpr unsigned kProgramMode = 0700;

std::string lowerHex(std::string_view hex) {
  std::string out(hex);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

/// True when the file at `path` holds exactly the offered program.
bool holdsOffer(const std::string& path, const HelperOffer& offer) {
  auto bytes = platform::readFile(path);
  return bytes && static_cast<std::int64_t>(bytes->size()) == offer.size &&
         sha256Hex(*bytes) == lowerHex(offer.sha256);
}

/// Downloads the offered program and writes it durably under `target`. The download's partial
/// waits in the state directory (beside `target`) for the next run when it ends early.
Status writeCopy(const std::string& target, const HelperOffer& offer) {
  FileDownload download;
  download.url = offer.url;
  download.size = offer.size;
  download.sha256 = offer.sha256;
  download.folder = dirName(target);
  download.prefix = "helper-";
  download.record = partialRecordName(offer.version, 0, offer.sha256);
  auto fetched = fetchFile()(download);
  if (!fetched && fetched.error().message() == text::kPackageDigest) {
    return fail(formatMessage(text::kHelperMismatchFormat, {offer.url}));
  }
  if (!fetched) return fail(fetched.error());
  auto bytes = platform::readFile(*fetched);
  (void)platform::removePath(*fetched);
  if (!bytes) return fail(bytes.error());
  if (static_cast<std::int64_t>(bytes->size()) != offer.size ||
      sha256Hex(*bytes) != lowerHex(offer.sha256)) {
    return fail(formatMessage(text::kHelperMismatchFormat, {offer.url}));
  }
  return atomicWrite(target, *bytes, kProgramMode);
}

/// Starts the copy once; it must end well and name the offered version.
Status checkStarts(const std::string& program, const ReplacementSettings& settings,
                   std::string_view version) {
  platform::ProcessOptions options;
  options.timeLimit = settings.startLimit;
  auto ran = platform::runProcess(program, {"--version"}, options);
  if (!ran) return fail(ran.error());
  std::string_view said = ran->output;
  while (said.ends_with('\n') || said.ends_with('\r')) said.remove_suffix(1);
  if (ran->exitCode != 0 || said != versionLine(version)) {
    return fail(formatMessage(text::kHelperWrongVersionFormat, {version, program}));
  }
  return ok();
}

/// Every manifest that names a program, browsers' first and the state directory's last, made
/// to name `program`.
Status repointAll(const std::string& stateDirectory, const std::string& program) {
  for (const NamedProgram& named : manifestsNamingPrograms(stateDirectory)) {
    if (named.program == program) continue;
    if (Status st = repointManifest(named.manifest, program); !st) return st;
  }
  return ok();
}

Result<Replacement> replaceLocked(const ReplacementSettings& settings, const HelperOffer& offer,
                                  const std::string& stateDirectory) {
  auto registered = manifestProgram(stateManifestPath(stateDirectory));
  if (!registered) {
    if (registered.error().isNotFound()) return Replacement::kNotInstalled;
    return fail(registered.error());
  }
  // The unversioned copy and a program of another name count as older than any offer.
  if (auto version = copyVersion(baseName(*registered));
      version && !versionAbove(offer.version, *version)) {
    // The copies that an earlier replacement left (one still ran then) may go now.
    (void)removeUnusedCopies(stateDirectory);
    return Replacement::kAlreadyRegistered;
  }

  const std::string target = joinPath(stateDirectory, hostCopyName(offer.version));
  // A copy left by an interrupted run is used only when it is exactly the offered program; on
  // Windows it may be running already (a browser whose manifest was repointed), so it is not
  // rewritten then.
  if (!holdsOffer(target, offer)) {
    if (Status st = writeCopy(target, offer); !st) return fail(st.error());
  }
  if (Status st = checkStarts(target, settings, offer.version); !st) {
    // Unless a manifest names it already (an interrupted run got that far), it goes again.
    (void)removeUnusedCopies(stateDirectory);
    return fail(st.error());
  }
  if (Status st = repointAll(stateDirectory, target); !st) return fail(st.error());
  if (kNativePathStyle != PathStyle::kWindows) {
    std::this_thread::sleep_for(settings.replacedCopyGrace);
  }
  (void)removeUnusedCopies(stateDirectory);
  return Replacement::kReplaced;
}

}  // namespace

std::string versionLine(std::string_view version) {
  return "lumaret-updater " + std::string(version);
}

Result<Replacement> replaceHost(const ReplacementSettings& settings, const HelperOffer& offer) {
  if (!copyableVersion(offer.version) || !versionAbove(offer.version, settings.programVersion)) {
    return Replacement::kNotNewer;
  }
  auto stateDirectory = platform::absolutePath(settings.stateDirectory);
  if (!stateDirectory) return fail(stateDirectory.error());
  auto lock = lockFile(joinPath(*stateDirectory, kReplaceLockName));
  if (!lock) {
    if (lock.error().is(SysKind::kBusy)) return Replacement::kBusy;
    return fail(lock.error());
  }
  return replaceLocked(settings, offer, *stateDirectory);
}

Result<Replacement> replaceFromFeed(const ReplacementSettings& settings, const FeedSettings& feed,
                                    std::string* offeredVersion) {
  auto bytes = fetch()(feedURL(feed.releaseHost), kMaxFeedBytes);
  if (!bytes) return fail(bytes.error());
  auto release = verifyFeed(*bytes, feed.feedPublicKeys);
  if (!release) return fail(release.error());
  auto offer = helperFor(*release, kThisPlatform, feed.releaseHost);
  if (!offer) return Replacement::kNotNewer;
  if (offeredVersion != nullptr) *offeredVersion = offer->version;
  return replaceHost(settings, *offer);
}

int runHostReplacement(const ReplacementSettings& settings, const FeedSettings& feed) {
  auto replaced = replaceFromFeed(settings, feed);
  if (replaced && *replaced == Replacement::kNotNewer) {
    // Nothing to replace: the copies an earlier replacement had to leave may go now.
    if (auto lock = lockFile(joinPath(settings.stateDirectory, kReplaceLockName))) {
      (void)removeUnusedCopies(settings.stateDirectory);
    }
  }
  return replaced ? 0 : 1;
}

Result<Unlock> waitForReplaceLock(std::string_view stateDirectory) {
  const std::string path = joinPath(stateDirectory, kReplaceLockName);
  const auto deadline = std::chrono::steady_clock::now() + kReplaceLockWait;
  for (;;) {
    auto lock = lockFile(path);
    if (lock || !lock.error().is(SysKind::kBusy) || std::chrono::steady_clock::now() >= deadline) {
      return lock;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

ReplacementStarter& replacementStarter() {
  static ReplacementStarter starter = [] {};
  return starter;
}

}  // namespace lumaret

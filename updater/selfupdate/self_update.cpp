#include "selfupdate/self_update.h"

#include <functional>
#include <optional>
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
#include "selfupdate/feed_trust.h"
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

/// True while the installation exists: an uninstall removes the state directory's manifest
/// first when a replacement runs, and nothing is written after it is gone.
bool stillInstalled(const std::string& stateDirectory) {
  return platform::fileKind(stateManifestPath(stateDirectory), /*followLinks=*/false).has_value();
}

/// The download settings, with an abandon question, while it lives.
class AbandonDownloadsWhen {
 public:
  explicit AbandonDownloadsWhen(std::function<bool()> abandon) : saved_(downloadSettings()) {
    DownloadSettings settings = saved_;
    settings.abandon = std::move(abandon);
    setDownloadSettings(std::move(settings));
  }
  ~AbandonDownloadsWhen() { setDownloadSettings(std::move(saved_)); }
  AbandonDownloadsWhen(const AbandonDownloadsWhen&) = delete;
  AbandonDownloadsWhen& operator=(const AbandonDownloadsWhen&) = delete;

 private:
  DownloadSettings saved_;
};

/// Downloads the offered program and writes it durably under `target`. The download's partial
/// waits in the state directory (beside `target`) for the next run when it ends early. An
/// uninstall that begins meanwhile ends the download (within about a second): its lock wait is
/// that short.
Status writeCopy(const std::string& stateDirectory, const std::string& target,
                 const HelperOffer& offer, const ReplacementSettings& settings) {
  // Asked at every progress step of the download: a look at the file system some five times a
  // second at most.
  const AbandonDownloadsWhen uninstalled(
      [stateDirectory, next = std::chrono::steady_clock::time_point()]() mutable {
        const auto now = std::chrono::steady_clock::now();
        if (now < next) return false;
        next = now + std::chrono::milliseconds(200);
        return !stillInstalled(stateDirectory);
      });
  FileDownload download;
  download.url = offer.url;
  download.size = offer.size;
  download.sha256 = offer.sha256;
  download.folder = dirName(target);
  download.prefix = std::string(kHelperPartialPrefix);
  download.record = partialRecordName(offer.version, 0, offer.sha256);
  download.progress = settings.downloadProgress;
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

/// Only ever seen by replaceLocked, which answers kNotInstalled for it.
Status notInstalled(const std::string& stateDirectory) {
  return fail(Error(stateManifestPath(stateDirectory)));
}

/// The record names `program` and every manifest of `reg`; written before the first manifest
/// is repointed, and only when it would change.
Status recordRegistration(const Registration& reg, const std::string& program) {
  std::vector<std::string> browsers;
  const std::string stateManifest = stateManifestPath(reg.stateDirectory);
  if (reg.record) browsers = reg.record->manifests;
  for (const std::string& m : reg.manifests) {
    if (m == stateManifest) continue;
    bool listed = false;
    for (const std::string& b : browsers) listed = listed || b == m;
    if (!listed) browsers.push_back(m);
  }
  if (reg.record && reg.recordComplete && reg.record->program == program &&
      reg.record->manifests == browsers) {
    return ok();
  }
  return writeRegistrationRecord(reg.stateDirectory, {program, std::move(browsers)});
}

/// Makes every manifest name `program`: the record first, then the browsers' manifests, then
/// the state directory's, each only while the installation still exists. Returns whether a
/// manifest was repointed.
Result<bool> registerEverywhere(const Registration& reg, const std::string& program) {
  if (Status st = recordRegistration(reg, program); !st) return fail(st.error());
  bool repointed = false;
  const std::string name = baseName(program);
  for (const NamedProgram& named : reg.named) {
    if (baseName(named.program) == name) continue;
    if (!stillInstalled(reg.stateDirectory)) return notInstalled(reg.stateDirectory);
    if (Status st = repointManifest(named.manifest, program); !st) return fail(st.error());
    repointed = true;
  }
  return repointed;
}

Result<Replacement> replaceLocked(const ReplacementSettings& settings,
                                  const std::optional<HelperOffer>& offer,
                                  const std::string& stateDirectory, std::string* registeredVersion,
                                  const std::vector<std::string>& signers) {
  const Registration reg = inspectRegistration(stateDirectory);
  if (!reg.installed) return Replacement::kNotInstalled;
  if (reg.unreadable) {
    return fail(
        formatMessage(text::kHostManifestUnreadableFormat, {stateManifestPath(stateDirectory)}));
  }
  const std::optional<std::string> registered =
      reg.registered ? copyVersion(baseName(*reg.registered)) : std::nullopt;

  // The unversioned copy and a program of another name count as older than any offer.
  const bool offerAboveRunning = offer && copyableVersion(offer->version) &&
                                 versionAbove(offer->version, settings.programVersion);
  const bool offerAboveRegistered =
      offerAboveRunning && (!registered || versionAbove(offer->version, *registered));

  std::string program;
  Replacement done = Replacement::kNotNewer;
  if (offerAboveRegistered) {
    program = joinPath(stateDirectory, hostCopyName(offer->version));
    if (!stillInstalled(stateDirectory)) return Replacement::kNotInstalled;
    // Before the copy exists: no copy this run writes is ever without its origin.
    if (!signers.empty()) {
      if (Status st = recordCopyOrigin(stateDirectory, hostCopyName(offer->version),
                                       lowerHex(offer->sha256), signers);
          !st) {
        return fail(st.error());
      }
    }
    // A copy left by an interrupted run is used only when it is exactly the offered program;
    // on Windows it may be running already (a browser whose manifest was repointed), so it is
    // not rewritten then.
    if (!holdsOffer(program, *offer)) {
      if (Status st = writeCopy(stateDirectory, program, *offer, settings); !st) {
        if (!stillInstalled(stateDirectory)) return Replacement::kNotInstalled;
        return fail(st.error());
      }
    }
    if (Status st = checkStarts(program, settings, offer->version); !st) {
      // Unless a manifest names it already (an interrupted run got that far), it goes again.
      (void)removeUnusedCopies(stateDirectory);
      return fail(st.error());
    }
    if (!stillInstalled(stateDirectory)) return Replacement::kNotInstalled;
    // The copy is complete, flushed and checked: from here on it is the registered one.
    done = Replacement::kReplaced;
  } else {
    if (!reg.registered) return Replacement::kNotNewer;
    program = *reg.registered;
    done = offerAboveRunning ? Replacement::kAlreadyRegistered : Replacement::kNotNewer;
  }

  auto repointed = registerEverywhere(reg, program);
  if (!repointed) {
    if (!stillInstalled(stateDirectory)) return Replacement::kNotInstalled;
    return fail(repointed.error());
  }
  if (*repointed && done != Replacement::kReplaced) done = Replacement::kCompleted;
  if (registeredVersion != nullptr)
    *registeredVersion = copyVersion(baseName(program)).value_or("");
  if (*repointed && kNativePathStyle != PathStyle::kWindows) {
    std::this_thread::sleep_for(settings.replacedCopyGrace);
  }
  if (stillInstalled(stateDirectory)) (void)removeUnusedCopies(stateDirectory);
  return done;
}

}  // namespace

std::string versionLine(std::string_view version) {
  return "lumaret-updater " + std::string(version);
}

Result<Replacement> replaceHost(const ReplacementSettings& settings,
                                const std::optional<HelperOffer>& offer,
                                std::string* registeredVersion,
                                const std::vector<std::string>& signers) {
  auto stateDirectory = platform::absolutePath(settings.stateDirectory);
  if (!stateDirectory) return fail(stateDirectory.error());
  // Not even the lock file is made for an installation that is gone.
  if (!stillInstalled(*stateDirectory)) return Replacement::kNotInstalled;
  auto lock = lockFile(joinPath(*stateDirectory, kReplaceLockName));
  if (!lock) {
    if (lock.error().is(SysKind::kBusy)) return Replacement::kBusy;
    return fail(lock.error());
  }
  return replaceLocked(settings, offer, *stateDirectory, registeredVersion, signers);
}

Result<Replacement> replaceFromFeed(const ReplacementSettings& settings, const FeedSettings& feed,
                                    std::string* registeredVersion) {
  std::optional<HelperOffer> offer;
  auto bytes = fetch()(feedURL(feed.releaseHost), kMaxFeedBytes);
  std::optional<Error> feedError;
  std::vector<std::string> signers;
  if (!bytes) {
    feedError = bytes.error();
  } else if (auto verified =
                 verifyFeedRecorded(*bytes, feed.feedPublicKeys, settings.stateDirectory);
             !verified) {
    feedError = verified.error();
  } else {
    offer = helperFor(verified->release, kThisPlatform, feed.releaseHost);
    signers = std::move(verified->signers);
  }
  // An interrupted replacement is finished even without a feed: that needs no download.
  auto replaced = replaceHost(settings, offer, registeredVersion, signers);
  if (feedError) return fail(*feedError);
  return replaced;
}

int runHostReplacement(const ReplacementSettings& settings, const FeedSettings& feed) {
  auto replaced = replaceFromFeed(settings, feed);
  return replaced ? 0 : 1;
}

Result<Unlock> waitForReplaceLock(std::string_view stateDirectory, std::chrono::milliseconds wait) {
  const std::string path = joinPath(stateDirectory, kReplaceLockName);
  const auto deadline = std::chrono::steady_clock::now() + wait;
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

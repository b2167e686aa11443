// release and sign: everything a helper checks before it installs or updates, checked here with
// the helper's own functions before anything is written, then the tool's own rules, then
// continuity with the release that is live now.
//
// A release is published once and fetched by every installed helper, so the tool must never
// accept what helpers would refuse. It therefore checks against what helpers were built with
// (--host, --expect-key), never against what it happens to hold (the key it signed with).
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/json.h"
#include "core/path.h"
#include "core/texts.h"
#include "folder/durable.h"
#include "folder/validate.h"
#include "install/prepare.h"
#include "platform/platform.h"
#include "protocol/messages.h"
#include "publish_commands.h"
#include "publish_helper.h"
#include "publish_keys.h"
#include "publish_package.h"
#include "publish_rules.h"
#include "release/download.h"
#include "release/feed.h"
#include "release/package.h"

namespace lumaret::publish {
namespace {

constexpr std::size_t kMaxKeyFileBytes = 4096;
constexpr std::string_view kStagePrefix = ".lumaret-publish-check-";

std::string inQuotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

/// The options release and sign share; release adds notes, --versioned-worker and --helper.
struct Options {
  std::string host;
  /// The keys built into the helpers that must verify the feed, each on its own; the first
  /// signs "signature", the one member that helpers built before "signatures" read.
  std::vector<std::string> expectKeys;
  std::vector<std::string> keyFiles;  ///< --key: the private keys of the further expectKeys
  /// --revoke (release), or the "revoked_keys" of release.json (sign): keys that helpers
  /// trusting a later key stop trusting once they verify this feed.
  std::vector<std::string> revokeKeys;
  std::vector<std::string> helperFiles;  ///< release only
  std::string previous;
  std::string caFile;
  std::string packageFile;  ///< sign only
  bool allowPermissionChange = false;
  bool versionedWorker = false;
  std::vector<std::string> notes;
};

/// The keys to revoke: public keys, at most as many as helpers read, and none that signs this
/// feed. A helper that records the revocation refuses every feed whose only valid signatures
/// are by a revoked key, so signing with it would only keep the leaked key in use, and a
/// helper trusting nothing else would see the revocation from a key it no longer trusts.
Status checkRevocations(const Options& o) {
  for (const std::string& revoke : o.revokeKeys) {
    auto key = decodeBase64(revoke);
    if (!key || key->size() != kPublicKeyBytes) {
      return fail(
          refused({"a revoked key must be a public key as keygen and pubkey print it: 44 "
                   "characters of base64",
                   "--revoke", inQuotes(revoke), ""}));
    }
    if (std::find(o.expectKeys.begin(), o.expectKeys.end(), revoke) != o.expectKeys.end()) {
      return fail(
          refused({"a key being revoked must not sign the feed (give the keys that stay "
                   "as --expect-key, the leaked one only as --revoke)",
                   "--revoke and --expect-key", revoke, ""}));
    }
  }
  if (o.revokeKeys.size() > kMaxRevokedKeysPerFeed) {
    return fail(refused({"a feed revokes at most 8 keys, the most helpers read", "--revoke",
                         std::to_string(o.revokeKeys.size()) + " keys",
                         std::string(text::kReleaseInvalid)}));
  }
  return ok();
}

Result<Options> parseOptions(const Args& args, std::size_t first, bool release) {
  Options o;
  for (std::size_t i = first; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--host" && hasValue) {
      o.host = args[++i];
    } else if (a == "--expect-key" && hasValue) {
      o.expectKeys.push_back(args[++i]);
    } else if (a == "--key" && hasValue) {
      o.keyFiles.push_back(args[++i]);
    } else if (release && a == "--revoke" && hasValue) {
      if (std::string key = args[++i];
          std::find(o.revokeKeys.begin(), o.revokeKeys.end(), key) == o.revokeKeys.end()) {
        o.revokeKeys.push_back(std::move(key));
      }
    } else if (release && a == "--helper" && hasValue) {
      o.helperFiles.push_back(args[++i]);
    } else if (a == "--previous" && hasValue) {
      o.previous = args[++i];
    } else if (a == "--ca-file" && hasValue) {
      o.caFile = args[++i];
    } else if (a == "--allow-permission-change") {
      o.allowPermissionChange = true;
    } else if (release && a == "--note" && hasValue) {
      o.notes.push_back(args[++i]);
    } else if (release && a == kVersionedWorkerOption) {
      o.versionedWorker = true;
    } else if (!release && a == "--package" && hasValue) {
      o.packageFile = args[++i];
    } else {
      return fail("unknown option or missing value: " + a);
    }
  }
  if (o.host.empty()) {
    return fail("--host HOST is required: the release host the helpers were built for");
  }
  if (o.expectKeys.empty()) {
    return fail("--expect-key BASE64 is required: the feed public key built into the helpers");
  }
  for (const std::string& expectKey : o.expectKeys) {
    auto key = decodeBase64(expectKey);
    if (!key || key->size() != kPublicKeyBytes) {
      return fail(
          refused({"--expect-key must be a public key as keygen and pubkey print it: 44 "
                   "characters of base64",
                   "--expect-key", "\"" + expectKey + "\"", ""}));
    }
  }
  if (o.keyFiles.size() + 1 != o.expectKeys.size() || o.expectKeys.size() > kMaxFeedSignatures) {
    return fail(refused(
        {"give one signing key per --expect-key, in the same order (the private-key argument "
         "for the first, --key FILE for each further one), at most 4",
         "--expect-key and --key",
         std::to_string(o.expectKeys.size()) + " public and " +
             std::to_string(o.keyFiles.size() + 1) + " private keys",
         ""}));
  }
  if (release && o.notes.empty()) return fail("a release needs at least one --note <text>");
  if (Status st = checkRevocations(o); !st) return fail(st.error());
  return o;
}

/// The signing key, refused by name unless it is the private key of --expect-key.
Result<std::string> readSigningKey(const std::string& path, std::string_view expectKey) {
  auto text = platform::readFile(path);
  if (!text) return fail(text.error());
  std::string trimmed = text->size() > kMaxKeyFileBytes ? std::string() : *text;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) {
    trimmed.pop_back();
  }
  if (trimmed == expectKey) {
    return fail(refused({"the signing key must be the PRIVATE key file that keygen wrote", path,
                         "the public key itself (it equals --expect-key)", ""}));
  }
  auto seed = decodeKeyFile(*text);
  if (!seed || text->size() > kMaxKeyFileBytes) {
    return fail(
        refused({"the signing key must be a private key file as keygen writes it (44 "
                 "characters of base64 and a line feed)",
                 path, "not such a file", ""}));
  }
  auto publicKey = publicKeyOf(*seed);
  if (!publicKey) return fail(publicKey.error());
  if (encodeBase64(*publicKey) != expectKey) {
    return fail(refused(
        {"the signing key must be the private key of --expect-key (a public key "
         "file has the same form: give the private one)",
         path,
         "the private key of " + encodeBase64(*publicKey) + ", not of " + std::string(expectKey),
         std::string(text::kSignatureInvalid)}));
  }
  return seed;
}

/// The signing keys in the order of --expect-key: the private-key argument, then each --key.
Result<std::vector<std::string>> readSigningKeys(const std::string& first, const Options& o) {
  std::vector<std::string> seeds;
  for (std::size_t i = 0; i < o.expectKeys.size(); ++i) {
    auto seed = readSigningKey(i == 0 ? first : o.keyFiles[i - 1], o.expectKeys[i]);
    if (!seed) return fail(seed.error());
    seeds.push_back(std::move(*seed));
  }
  return seeds;
}

std::string joinedKeys(const std::vector<std::string>& keys) {
  std::string s;
  for (const std::string& k : keys) s += (s.empty() ? "" : " and ") + k;
  return s;
}

Status checkUrl(const std::string& url, const std::string& host) {
  if (!urlAdmitted(url, host)) {
    return fail(explainHelperRefusal(Error(std::string(text::kUrlNotOfficial)), "package URL",
                                     "\"" + url + "\" (--host " + host + ")"));
  }
  if (auto name = urlFileName(url); !name) return fail(name.error());
  return ok();
}

/// A staging folder beside `near`, removed on every way out.
class Stage {
 public:
  static Result<Stage> make(const std::string& near) {
    auto parent = platform::canonicalPath(near);
    if (!parent) return fail(parent.error());
    auto path = platform::makeUniqueDir(*parent, kStagePrefix, 0700);
    if (!path) return fail(path.error());
    return Stage(std::move(*path));
  }
  Stage(Stage&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  Stage(const Stage&) = delete;
  ~Stage() {
    if (!path_.empty()) (void)platform::removeAll(path_);
  }
  const std::string& path() const { return path_; }

 private:
  explicit Stage(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace

Result<Manifest> checkFreshInstall(std::string_view package, const Release& release,
                                   const std::string& near) {
  if (package.size() > static_cast<std::size_t>(kMaxPackageBytes)) {
    return fail(refused({"a package is at most 33554432 bytes, the most helpers download",
                         "the package", std::to_string(package.size()) + " bytes", ""}));
  }
  auto stage = Stage::make(near);
  if (!stage) return fail(stage.error());
  // Exactly what a fresh install does with the downloaded package.
  if (Status st = unpack(package, stage->path(), release, Manifest{}); !st) {
    return fail(explainHelperRefusal(st.error(), "the package"));
  }
  auto manifest = validateRoot(stage->path());
  if (!manifest) return fail(explainHelperRefusal(manifest.error(), "the package"));
  if (!requestsNativeMessaging(*manifest)) {
    std::string listed = "none";
    if (manifest->permissions) listed = json::encode(json::Value(*manifest->permissions), false);
    return fail(explainHelperRefusal(Error(std::string(text::kNoNativeMessaging)),
                                     "manifest.json permissions", listed));
  }
  if (Status st = checkVersionSyntax(manifest->version); !st) return fail(st.error());
  auto manifestJson = json::parse(*platform::readFile(joinPath(stage->path(), "manifest.json")));
  if (!manifestJson) return fail(manifestJson.error());
  if (Status st = checkReferencedFiles(*manifestJson, stage->path()); !st) return fail(st.error());
  return manifest;
}

namespace {

/// The release that is live now, as helpers see it: its Release and its unpacked Manifest.
struct Live {
  Release release;
  Manifest manifest;
};

Result<std::string> readPreviousFile(const Options& o, const std::string& what,
                                     const std::string& location, std::int64_t max) {
  if (location.starts_with("https://")) {
    DownloadSettings settings;
    settings.releaseHost = o.host;
    settings.extraCaFile = o.caFile;
    auto body = getBytes(settings, location, max);
    if (!body)
      return fail(Error::wrap("--previous: cannot download " + what + ": %w", body.error()));
    return body;
  }
  auto body = platform::readFile(location);
  if (!body) return fail(Error::wrap("--previous: cannot read " + what + ": %w", body.error()));
  return body;
}

Result<Live> readLive(const Options& o, const std::string& near) {
  auto feed = readPreviousFile(o, "the live feed", o.previous, kMaxFeedBytes);
  if (!feed) return fail(feed.error());
  // The live feed was signed by the keys of the previous step of a rotation: any one will do,
  // the keys being revoked now included (the live feed may be signed by the leaked key alone).
  std::vector<std::string> liveKeys = o.expectKeys;
  liveKeys.insert(liveKeys.end(), o.revokeKeys.begin(), o.revokeKeys.end());
  auto release = verifyFeed(*feed, liveKeys);
  if (!release) {
    return fail(explainHelperRefusal(release.error(), "the live feed (--previous)", o.previous));
  }
  auto name = urlFileName(release->url);
  if (!name) return fail(name.error());
  std::string packageLocation = release->url;
  if (!o.previous.starts_with("https://")) {
    auto absolute = platform::absolutePath(o.previous);
    packageLocation = joinPath(dirName(absolute ? *absolute : o.previous), *name);
  }
  // Key and permissions live in the package, so the live package is needed too: beside a
  // feed file (as release writes them), or at the live feed's URL.
  auto package = readPreviousFile(o, "the live package", packageLocation, release->size);
  if (!package) return fail(package.error());
  auto stage = Stage::make(near);
  if (!stage) return fail(stage.error());
  if (Status st = unpack(*package, stage->path(), *release, Manifest{}); !st) {
    return fail(Error::wrap("--previous: the live package does not unpack: %w", st.error()));
  }
  auto manifest = validateRoot(stage->path());
  if (!manifest) return fail(manifest.error());
  return Live{*release, *manifest};
}

std::string permissionsText(const Manifest& m) {
  json::Value pair = json::Value::array();
  pair.push_back(m.permissions ? json::Value(*m.permissions) : json::Value(nullptr));
  pair.push_back(m.hostPermissions ? json::Value(*m.hostPermissions) : json::Value(nullptr));
  return json::encode(pair, false);
}

/// Refuses what helpers running `live` would not take as an update to `release`, with the
/// helpers' own update check (unpack against the installed Manifest). Returns the fields that
/// changed when --allow-permission-change let them through.
Result<std::vector<std::string>> checkContinuity(const Options& o, std::string_view package,
                                                 const Release& release, const Manifest& next,
                                                 const Live& live, const std::string& near) {
  const std::string revisionValue =
      std::to_string(release.revision) + " (live: " + std::to_string(live.release.revision) + ")";
  if (release.revision == live.release.revision) {
    return fail(
        refused({"the revision must be above the live release's (bump it in "
                 "src/update/revision.json)",
                 "src/update/revision.json revision", revisionValue,
                 "nothing: they answer current and stay on the live release"}));
  }
  // The helpers' own judgement: strictly greater revision and a version not lower.
  if (release.revision < live.release.revision ||
      !newerVersion(release.version, live.release.version)) {
    return fail(explainHelperRefusal(
        Error(std::string(text::kDowngrade)), "revision and manifest.json version",
        revisionValue + ", version " + release.version + " (live: " + live.release.version + ")"));
  }
  std::vector<std::string> changed;
  std::string value;
  if (next.key != live.manifest.key) {
    changed.push_back("key");
    value += "key " + inQuotes(next.key) + " (live: " + inQuotes(live.manifest.key) + ") ";
  }
  if (permissionsText(next) != permissionsText(live.manifest)) {
    changed.push_back("permissions/host_permissions");
    value += permissionsText(next) + " (live: " + permissionsText(live.manifest) + ")";
  }
  auto stage = Stage::make(near);
  if (!stage) return fail(stage.error());
  if (Status st = unpack(package, stage->path(), release, live.manifest); !st) {
    const bool identity = st.error().message().find(text::kIdentityMismatch) != std::string::npos;
    const bool permissions =
        st.error().message().find(text::kPermissionsChanged) != std::string::npos;
    if (o.allowPermissionChange && !changed.empty() && (identity || permissions)) return changed;
    if (changed.empty()) return fail(explainHelperRefusal(st.error(), "the package"));
    std::string fields;
    for (const auto& f : changed) fields += (fields.empty() ? "" : ", ") + f;
    return fail(Error(explainHelperRefusal(st.error(), "manifest.json " + fields, value).message() +
                      "\n  (give --allow-permission-change if users are to update by hand once)"));
  }
  return changed;
}

struct Written {
  std::string name;
  std::string bytes;
};

void printSummary(std::string_view command, const Options& o, const Release& release,
                  const std::string& outDir, const std::vector<Written>& files,
                  const std::string& packageName, const std::string& feedName,
                  const std::optional<Live>& live, const std::vector<std::string>& changed,
                  const std::vector<HelperFile>& helpers) {
  std::string s;
  s += "lumaret-publish " + std::string(command) + ": release " + release.version + " (revision " +
       std::to_string(release.revision) + ") checked for helpers built for " + o.host +
       " with feed key " + joinedKeys(o.expectKeys) + "\n";
  s += "Written to " + outDir + ":\n";
  for (const Written& w : files) {
    s += "  " + w.name + "  " + std::to_string(w.bytes.size()) + " bytes  sha256 " +
         sha256Hex(w.bytes) + "\n";
  }
  for (const HelperFile& h : helpers) {
    s += "Helper program " + h.record.platform + " " + h.record.version + " from " + h.source;
    if (live) {
      auto current = helperFor(live->release, h.record.platform, o.host);
      s += current ? " (live: " + current->version + ")" : " (the live feed names none)";
    }
    s += "\n";
  }
  int step = 0;
  if (helpers.empty()) {
    s += "Upload in this order (the package first, so that no helper sees a feed whose package "
         "is missing):\n";
  } else {
    s += "Upload in this order (the helper programs and the package first, so that no helper "
         "sees a feed whose files are missing):\n";
  }
  for (const HelperFile& h : helpers) {
    s += "  " + std::to_string(++step) + ". " + h.fileName + " -> " + h.record.url + "\n";
  }
  s += "  " + std::to_string(++step) + ". " + packageName + " -> " + release.url + "\n";
  s += "  " + std::to_string(++step) + ". " + feedName + " -> " + feedURL(o.host) + "\n";
  if (std::any_of(files.begin(), files.end(),
                  [](const Written& w) { return w.name == kReleaseFileName; })) {
    s += "release.json is the signed payload, kept for `sign`; it is not served.\n";
  }
  if (!o.revokeKeys.empty()) {
    s += "Revokes " + joinedKeys(o.revokeKeys) +
         ": helpers that also trust a key listed after it in their build stop trusting it once "
         "they verify this feed.\n";
  }
  if (!live) {
    s += "Continuity not checked: give --previous with the live feed to compare revision, "
         "version, key and permissions";
    s += helpers.empty() ? ".\n" : ", and the helper programs' versions.\n";
  } else {
    s += "Continuity checked against the live release " + live->release.version + " (revision " +
         std::to_string(live->release.revision) + ").\n";
  }
  if (!changed.empty()) {
    std::string fields;
    for (const auto& f : changed) fields += (fields.empty() ? "" : " and ") + f;
    s += "Note: " + fields +
         " changed (--allow-permission-change): helpers refuse this update, "
         "so every user must update by hand once, following the install guide.\n";
  }
  platform::printOut(s);
}

/// The shared second half of release and sign: the package as a fresh install takes it, the
/// continuity with the live release, the feed verified against --expect-key. Returns the feed.
Result<std::string> checkAndSign(const Options& o, const std::vector<std::string>& seeds,
                                 std::string_view package, const Release& release,
                                 const std::vector<HelperFile>& helpers, std::string_view payload,
                                 const std::string& near, std::optional<Live>& live,
                                 std::vector<std::string>& changed) {
  if (auto st = checkUrl(release.url, o.host); !st) return fail(st.error());
  auto manifest = checkFreshInstall(package, release, near);
  if (!manifest) return fail(manifest.error());
  if (!o.previous.empty()) {
    auto read = readLive(o, near);
    if (!read) return fail(read.error());
    live = std::move(*read);
    auto c = checkContinuity(o, package, release, *manifest, *live, near);
    if (!c) return fail(c.error());
    changed = std::move(*c);
    if (auto st = checkHelpersAboveLive(helpers, live->release, o.host); !st)
      return fail(st.error());
  }
  auto feed = signFeed(seeds, payload);
  if (!feed) return fail(feed.error());
  if (feed->size() > static_cast<std::size_t>(kMaxFeedBytes)) {
    return fail(refused({"a feed is at most 1048576 bytes, the most helpers download", "the feed",
                         std::to_string(feed->size()) + " bytes", ""}));
  }
  // Against the keys the helpers hold, not the ones just used: each on its own, as a helper
  // that trusts only that key verifies it.
  for (const std::string& key : o.expectKeys) {
    auto verified = verifyFeed(*feed, key);
    if (!verified) return fail(explainHelperRefusal(verified.error(), "the feed"));
    for (const HelperFile& h : helpers) {
      if (!helperFor(*verified, h.record.platform, o.host)) {
        return fail(refused({"helpers must accept the helper record", "the feed",
                             h.record.platform + " " + h.record.version, ""}));
      }
    }
  }
  return feed;
}

}  // namespace

Status runRelease(const Args& args) {
  const std::string& folder = args[0];
  const std::string& url = args[1];
  const std::string& outDir = args[3];
  auto options = parseOptions(args, 4, /*release=*/true);
  if (!options) return fail(options.error());
  const Options& o = *options;
  auto seeds = readSigningKeys(args[2], o);
  if (!seeds) return fail(seeds.error());
  if (auto st = checkUrl(url, o.host); !st) return st;
  auto fileName = urlFileName(url);
  if (!fileName) return fail(fileName.error());
  auto helpers = readHelperFiles(o.helperFiles, url, o.host, o.expectKeys, o.revokeKeys);
  if (!helpers) return fail(helpers.error());

  // The extension folder as helpers judge a folder, before anything is built from it.
  auto absolute = platform::canonicalPath(folder);
  if (!absolute) return fail(absolute.error());
  if (auto manifest = validateRoot(*absolute); !manifest) {
    return fail(explainHelperRefusal(manifest.error(), "extension folder " + folder));
  } else if (Status st = checkVersionSyntax(manifest->version); !st) {
    return st;
  }
  if (auto number = revision(*absolute); !number) {
    return fail(
        refused({"src/update/revision.json must exist and hold {\"revision\": N}, N "
                 "above 0",
                 "src/update/revision.json", inQuotes(number.error().message()),
                 std::string(text::kRevisionMismatch)}));
  }

  PackageOptions packageOptions;
  packageOptions.versionedWorker = o.versionedWorker;
  auto package = buildPackage(*absolute, packageOptions);
  if (!package) return fail(explainHelperRefusal(package.error(), "extension folder " + folder));
  auto release = describe(*absolute, package->bytes, url, o.notes);
  if (!release) return fail(release.error());
  if (auto st = platform::makeDirs(outDir, 0755); !st) return st;

  json::Value payloadJson = releaseToJson(*release);
  if (!helpers->empty()) payloadJson["helpers"] = helpersToJson(*helpers);
  if (!o.revokeKeys.empty()) payloadJson["revoked_keys"] = json::Value(o.revokeKeys);
  const std::string payload = json::encode(payloadJson, true);
  std::optional<Live> live;
  std::vector<std::string> changed;
  auto feed =
      checkAndSign(o, *seeds, package->bytes, *release, *helpers, payload, outDir, live, changed);
  if (!feed) return fail(feed.error());

  std::vector<Written> files;
  for (const HelperFile& h : *helpers) files.push_back({h.fileName, h.bytes});
  files.push_back({*fileName, package->bytes});
  files.push_back({std::string(kReleaseFileName), payload});
  files.push_back({std::string(kFeedFileName), *feed});
  for (const Written& w : files) {
    if (auto st = atomicWrite(joinPath(outDir, w.name), w.bytes, 0644); !st) return st;
  }
  warnAboutWorker("release", *package);
  printSummary("release", o, *release, outDir, files, *fileName, std::string(kFeedFileName), live,
               changed, *helpers);
  return ok();
}

Status runSign(const Args& args) {
  auto options = parseOptions(args, 3, /*release=*/false);
  if (!options) return fail(options.error());
  Options o = *options;
  auto seeds = readSigningKeys(args[0], o);
  if (!seeds) return fail(seeds.error());
  auto payload = platform::readFile(args[1]);
  if (!payload) return fail(payload.error());
  auto parsed = json::parse(*payload);
  if (!parsed) return fail(Error::wrap(args[1] + ": %w", parsed.error()));
  Release release;
  if (Status st = releaseFromJson(*parsed, release); !st) {
    return fail(Error::wrap(args[1] + ": %w", st.error()));
  }
  if (auto st = checkUrl(release.url, o.host); !st) return st;
  auto releaseFile = platform::absolutePath(args[1]);
  if (!releaseFile) return fail(releaseFile.error());
  auto packageName = urlFileName(release.url);
  if (!packageName) return fail(packageName.error());
  if (o.packageFile.empty()) o.packageFile = joinPath(dirName(*releaseFile), *packageName);
  auto package = platform::readFile(o.packageFile);
  if (!package) {
    return fail(
        Error::wrap("the package is needed to check the release (--package FILE, or "
                    "beside release.json as the URL names it): %w",
                    package.error()));
  }
  auto feedFile = platform::absolutePath(args[2]);
  if (!feedFile) return fail(feedFile.error());
  const std::string outDir = dirName(*feedFile);
  // The keys release.json revokes are checked as --revoke is.
  std::optional<std::vector<std::string>> revoked;
  if (Status st = json::readStringList(*parsed, "revoked_keys", revoked); !st) {
    return fail(Error::wrap(args[1] + ": %w", st.error()));
  }
  if (revoked) o.revokeKeys = std::move(*revoked);
  if (Status st = checkRevocations(o); !st) return st;
  // The helper programs that release.json names, beside it as release wrote them.
  auto helpers = readRecordedHelpers(*parsed, *releaseFile, o.host, o.expectKeys, o.revokeKeys);
  if (!helpers) return fail(helpers.error());

  std::optional<Live> live;
  std::vector<std::string> changed;
  auto feed = checkAndSign(o, *seeds, *package, release, *helpers, *payload, outDir, live, changed);
  if (!feed) return fail(feed.error());
  if (auto st = atomicWrite(*feedFile, *feed, 0644); !st) return st;
  std::vector<Written> files;
  for (const HelperFile& h : *helpers) files.push_back({h.fileName, h.bytes});
  files.push_back({std::string(baseName(o.packageFile)), *package});
  files.push_back({std::string(baseName(*feedFile)), *feed});
  printSummary("sign", o, release, outDir, files, *packageName, baseName(*feedFile), live, changed,
               *helpers);
  return ok();
}

}  // namespace lumaret::publish

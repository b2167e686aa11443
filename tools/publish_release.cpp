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
  bool firstRelease = false;  ///< --first-release: no live feed yet, stated instead of --previous
  bool dropHelper = false;    ///< --drop-helper: the live feed's helper records are not carried
  bool testFeed = false;      ///< --test-feed: a feed for a loopback test or rehearsal host
};

/// "localhost", "127.0.0.1" or "[::1]", each with an optional port: the only hosts a test feed
/// may be made for, so that a feed naming a test build can never be published for users.
bool loopbackHost(std::string_view host) {
  std::string_view name = host;
  if (name.starts_with('[')) {
    const std::size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 < name.size() && name[close + 1] != ':') return false;
    name = name.substr(0, close + 1);
  } else if (const std::size_t colon = name.find(':'); colon != std::string_view::npos) {
    name = name.substr(0, colon);
  }
  return name == "localhost" || name == "127.0.0.1" || name == "[::1]";
}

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
    } else if (a == "--first-release") {
      o.firstRelease = true;
    } else if (a == "--drop-helper") {
      o.dropHelper = true;
    } else if (a == "--test-feed") {
      o.testFeed = true;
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
  // Without the live feed no continuity rule can be checked, so its absence is stated, once.
  if (o.previous.empty() && !o.firstRelease) {
    return fail(
        refused({"every release but the first continues the live one: give --previous "
                 "FEED (the live feed's https address, or the last release's "
                 "lumaret-offline-update.json with its files beside it); only the very "
                 "first release says --first-release",
                 "--previous", "missing", ""}));
  }
  if (!o.previous.empty() && o.firstRelease) {
    return fail(refused({"--first-release states that no feed is live yet", "--previous",
                         "\"" + o.previous + "\" as well", ""}));
  }
  if (o.testFeed && !loopbackHost(o.host)) {
    return fail(
        refused({"--test-feed is for a rehearsal or test host on loopback only "
                 "(localhost, 127.0.0.1 or [::1], with a port): a feed that may name "
                 "test builds is never made for users' release host",
                 "--host", "\"" + o.host + "\"", ""}));
  }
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
  if (url == feedURL(host)) {
    return fail(refused(
        {"the package URL must not be the feed's own URL", "package URL", "\"" + url + "\"", ""}));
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

/// Where a file that the live feed names is read: its URL when --previous is an address, else
/// the file of that name beside the live feed file (a release's output folder).
Result<std::string> liveFileLocation(const Options& o, const std::string& url) {
  auto name = urlFileName(url);
  if (!name) return fail(name.error());
  if (o.previous.starts_with("https://")) return url;
  auto absolute = platform::absolutePath(o.previous);
  return joinPath(dirName(absolute ? *absolute : o.previous), *name);
}

Result<std::string> readPreviousFile(const Options& o, const std::string& what,
                                     const std::string& location, std::int64_t max) {
  if (location.starts_with("https://")) {
    DownloadSettings settings;
    settings.releaseHost = o.host;
    settings.extraCaFile = o.caFile;
    auto body = getBytes(settings, location, max);
    if (!body) {
      // A rehearsal host's certificate comes from a CA that only --ca-file brings.
      const std::string hint =
          o.caFile.empty() ? " (a host whose certificate a test CA issued needs --ca-file PEM)"
                           : "";
      return fail(Error::wrap("--previous: cannot download " + what + hint + ": %w", body.error()));
    }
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
  // Key and permissions live in the package, so the live package is needed too: beside a
  // feed file (as release writes them), or at the live feed's URL.
  auto packageLocation = liveFileLocation(o, release->url);
  if (!packageLocation) return fail(packageLocation.error());
  auto package = readPreviousFile(o, "the live package", *packageLocation, release->size);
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

HelperPolicy helperPolicy(const Options& o) {
  return {o.host, o.expectKeys, o.revokeKeys, o.testFeed};
}

/// The platforms for which the live feed names a record that helpers take.
std::vector<HelperProgram> liveHelpers(const Live& live, const std::string& host) {
  std::vector<HelperProgram> records;
  for (const HelperProgram& r : live.release.helpers) {
    auto taken = helperFor(live.release, r.platform, host);
    if (!taken || std::any_of(records.begin(), records.end(), [&](const HelperProgram& k) {
          return k.platform == taken->platform;
        })) {
      continue;
    }
    records.push_back(*taken);
  }
  return records;
}

/// The live feed's helper records for the platforms that `helpers` does not cover, each with
/// its file as served now: a helper version stays on offer from one release to the next, so
/// that a user who does not check while one feed is live still gets it.
Result<std::vector<HelperFile>> carryLiveHelpers(const Options& o, const Live& live,
                                                 const std::vector<HelperFile>& helpers) {
  std::vector<HelperFile> carried;
  for (const HelperProgram& record : liveHelpers(live, o.host)) {
    if (std::any_of(helpers.begin(), helpers.end(),
                    [&](const HelperFile& h) { return h.record.platform == record.platform; })) {
      continue;
    }
    auto location = liveFileLocation(o, record.url);
    if (!location) return fail(location.error());
    auto bytes =
        readPreviousFile(o, "the live helper program " + record.platform + " " + record.version,
                         *location, record.size);
    if (!bytes) return fail(bytes.error());
    auto file = carriedHelper(record, std::move(*bytes), *location, helperPolicy(o));
    if (!file) return fail(file.error());
    carried.push_back(std::move(*file));
  }
  return carried;
}

/// The choice of helper records is explicit: a first release names its helpers or says
/// --drop-helper; a later one keeps every helper the live feed offers unless --drop-helper.
Status checkHelperChoice(const Options& o, const std::vector<HelperFile>& helpers,
                         const std::optional<Live>& live) {
  if (o.dropHelper) return ok();
  if (!live && helpers.empty()) {
    return fail(
        refused({"a first release names its helper programs (--helper FILE) or says "
                 "--drop-helper to publish none",
                 "--first-release", "given without --helper", ""}));
  }
  if (!live) return ok();
  for (const HelperProgram& record : liveHelpers(*live, o.host)) {
    if (std::none_of(helpers.begin(), helpers.end(),
                     [&](const HelperFile& h) { return h.record.platform == record.platform; })) {
      return fail(
          refused({"a release keeps offering the live feed's helper programs (release "
                   "carries them; sign takes release.json as it is): name it, or give "
                   "--drop-helper to stop offering it",
                   "release.json helpers",
                   "without " + record.platform + " " + record.version + " (the live feed names " +
                       record.url + ")",
                   ""}));
    }
  }
  return ok();
}

/// No URL that the live feed names may serve other bytes: uploading them would change the live
/// release under helpers that are fetching it (they would then refuse it as corrupt).
Status checkUrlsKeepTheirBytes(const std::string& packageUrl, std::string_view package,
                               const std::vector<HelperFile>& helpers, const Live& live) {
  struct File {
    std::string url;
    std::string sha256;
    std::string what;
  };
  std::vector<File> served = {{live.release.url, live.release.sha256, "package"}};
  for (const HelperProgram& r : live.release.helpers) {
    served.push_back({r.url, r.sha256, "helper program " + r.platform + " " + r.version});
  }
  std::vector<File> next = {{packageUrl, sha256Hex(package), "package URL"}};
  for (const HelperFile& h : helpers) {
    next.push_back({h.record.url, h.record.sha256, "helper program URL (" + h.source + ")"});
  }
  for (const File& n : next) {
    for (const File& l : served) {
      if (n.url != l.url || n.sha256 == l.sha256) continue;
      return fail(refused(
          {"a URL that the live feed names must keep serving its bytes: give "
           "the new file a URL of its own (the version in its name)",
           n.what, "\"" + n.url + "\", the live feed's " + l.what,
           std::string(n.what == "package URL" ? text::kPackageDigest : "") +
               (n.what == "package URL" ? " (while the feed names the old package)" : "")}));
    }
  }
  return ok();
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
                  const std::string& outDir, const std::vector<Written>& written,
                  const std::vector<Written>& checked, const std::string& packageName,
                  const std::string& feedName, const std::optional<Live>& live,
                  const std::vector<std::string>& changed, const std::vector<HelperFile>& helpers) {
  auto listed = [](const std::vector<Written>& files) {
    std::string out;
    for (const Written& w : files) {
      out += "  " + w.name + "  " + std::to_string(w.bytes.size()) + " bytes  sha256 " +
             sha256Hex(w.bytes) + "\n";
    }
    return out;
  };
  std::string s;
  s += "lumaret-publish " + std::string(command) + ": release " + release.version + " (revision " +
       std::to_string(release.revision) + ") checked for helpers built for " + o.host +
       " with feed key " + joinedKeys(o.expectKeys) + "\n";
  s += "Written to " + outDir + ":\n" + listed(written);
  if (!checked.empty()) s += "Checked, not written:\n" + listed(checked);
  for (const HelperFile& h : helpers) {
    s += "Helper program " + h.record.platform + " " + h.record.version;
    if (h.carried) {
      s += " carried from the live feed (the same file, still served with its bytes)\n";
      continue;
    }
    s += " from " + h.source;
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
    s += "  " + std::to_string(++step) + ". " + h.fileName + " -> " + h.record.url +
         (h.carried ? " (unchanged: the live file)" : "") + "\n";
  }
  s += "  " + std::to_string(++step) + ". " + packageName + " -> " + release.url + "\n";
  s += "  " + std::to_string(++step) + ". " + feedName + " -> " + feedURL(o.host) + "\n";
  if (std::any_of(written.begin(), written.end(),
                  [](const Written& w) { return w.name == kReleaseFileName; })) {
    s += "release.json is the signed payload, kept for `sign`; it is not served.\n";
  }
  if (!o.revokeKeys.empty()) {
    s += "Revokes " + joinedKeys(o.revokeKeys) +
         ": helpers that also trust a key listed after it in their build stop trusting it once "
         "they verify this feed.\n";
  }
  if (!live) {
    s += "First release (--first-release): no live feed, so nothing to continue from.\n";
  } else {
    s += "Continuity checked against the live release " + live->release.version + " (revision " +
         std::to_string(live->release.revision) + ").\n";
    for (const HelperProgram& r : liveHelpers(*live, o.host)) {
      if (std::none_of(helpers.begin(), helpers.end(),
                       [&](const HelperFile& h) { return h.record.platform == r.platform; })) {
        s += "Helper " + r.platform + " " + r.version +
             " no longer offered (--drop-helper): helpers that have not replaced themselves "
             "with it keep their version.\n";
      }
    }
  }
  if (!changed.empty()) {
    std::string fields;
    for (const auto& f : changed) fields += (fields.empty() ? "" : " and ") + f;
    s += "Note: " + fields +
         " changed (--allow-permission-change): helpers refuse this update, "
         "so every user must update by hand once, following the install guide.\n";
  }
  if (o.testFeed) {
    s += "TEST FEED (--test-feed): made for the loopback host " + o.host +
         "; it may name test builds of the helper. Never upload it to a release host.\n";
  }
  platform::printOut(s);
}

/// The shared second half of release and sign: the package as a fresh install takes it, the
/// continuity with the live release, the feed verified against --expect-key. Returns the feed.
Result<std::string> checkAndSign(const Options& o, const std::vector<std::string>& seeds,
                                 std::string_view package, const Release& release,
                                 const std::vector<HelperFile>& helpers, std::string_view payload,
                                 const std::string& near, const std::optional<Live>& live,
                                 std::vector<std::string>& changed) {
  if (auto st = checkUrl(release.url, o.host); !st) return fail(st.error());
  auto manifest = checkFreshInstall(package, release, near);
  if (!manifest) return fail(manifest.error());
  if (auto st = checkHelperChoice(o, helpers, live); !st) return fail(st.error());
  if (live) {
    auto c = checkContinuity(o, package, release, *manifest, *live, near);
    if (!c) return fail(c.error());
    changed = std::move(*c);
    if (auto st = checkHelpersAgainstLive(helpers, live->release, o.host); !st) {
      return fail(st.error());
    }
    if (auto st = checkUrlsKeepTheirBytes(release.url, package, helpers, *live); !st) {
      return fail(st.error());
    }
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
  auto helpers = readHelperFiles(o.helperFiles, url, helperPolicy(o));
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

  std::optional<Live> live;
  if (!o.previous.empty()) {
    auto read = readLive(o, outDir);
    if (!read) return fail(read.error());
    live = std::move(*read);
    if (!o.dropHelper) {
      auto carried = carryLiveHelpers(o, *live, *helpers);
      if (!carried) return fail(carried.error());
      for (HelperFile& h : *carried) helpers->push_back(std::move(h));
    }
  }
  json::Value payloadJson = releaseToJson(*release);
  if (!helpers->empty()) payloadJson["helpers"] = helpersToJson(*helpers);
  if (!o.revokeKeys.empty()) payloadJson["revoked_keys"] = json::Value(o.revokeKeys);
  const std::string payload = json::encode(payloadJson, true);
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
  printSummary("release", o, *release, outDir, files, {}, *fileName, std::string(kFeedFileName),
               live, changed, *helpers);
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
  auto helpers = readRecordedHelpers(*parsed, *releaseFile, helperPolicy(o));
  if (!helpers) return fail(helpers.error());

  std::optional<Live> live;
  if (!o.previous.empty()) {
    auto read = readLive(o, outDir);
    if (!read) return fail(read.error());
    live = std::move(*read);
    // A record equal to the live one is the carried record, as release writes it.
    for (HelperFile& h : *helpers) {
      auto current = helperFor(live->release, h.record.platform, o.host);
      h.carried = current && current->version == h.record.version &&
                  current->sha256 == h.record.sha256 && current->url == h.record.url;
    }
  }
  std::vector<std::string> changed;
  auto feed = checkAndSign(o, *seeds, *package, release, *helpers, *payload, outDir, live, changed);
  if (!feed) return fail(feed.error());
  if (auto st = atomicWrite(*feedFile, *feed, 0644); !st) return st;
  // sign writes the feed only; the files it names were checked where they lie.
  std::vector<Written> checked;
  for (const HelperFile& h : *helpers) checked.push_back({h.fileName, h.bytes});
  checked.push_back({std::string(baseName(o.packageFile)), *package});
  printSummary("sign", o, release, outDir, {{std::string(baseName(*feedFile)), *feed}}, checked,
               *packageName, baseName(*feedFile), live, changed, *helpers);
  return ok();
}

}  // namespace lumaret::publish

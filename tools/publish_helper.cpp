// --helper: the helper programs of a release (publish_helper.h).
//
// The records are checked with the helpers' own functions (identifyProgram reads the file as
// the tool's and the helpers' code agree on; helperFor is what a helper uses to accept a
// record), so that the tool never publishes a record that helpers would ignore.
#include "publish_helper.h"

#include <algorithm>

#include "core/crypto.h"
#include "core/path.h"
#include "core/texts.h"
#include "platform/platform.h"
#include "publish_package.h"
#include "publish_rules.h"
#include "release/download.h"
#include "release/feed.h"
#include "release/program_file.h"

namespace lumaret::publish {
namespace {

std::string inQuotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

/// What each test setting of a build does on users' machines.
std::string testSettingEffect(std::string_view setting) {
  if (setting == "LUMARET_STATE_DIR_OVERRIDE") {
    return "LUMARET_STATE_DIR_OVERRIDE (one fixed state folder for every user, and the headless "
           "mode)";
  }
  if (setting == "LUMARET_EXTRA_CA_FILE") {
    return "LUMARET_EXTRA_CA_FILE (one more trusted CA: a test CA on users' machines)";
  }
  if (setting == "LUMARET_TEST_HOOKS") return "LUMARET_TEST_HOOKS (the fault-injection hooks)";
  // Matched by prefix, because the setting may carry more text after the name; the message shows
  // the whole setting.
  if (setting.starts_with("CMAKE_BUILD_TYPE")) {
    return "a debug build (" + std::string(setting) + ", no optimisation)";
  }
  if (setting == "-fsanitize") return "a sanitizer build (-fsanitize)";
  // A setting without a description here is still named in the refusal, by its bare text.
  return std::string(setting);
}

/// The record of a program's bytes, refused by rule when it is no helper program for these
/// helpers. `path` names the file in messages.
Result<HelperFile> checkProgram(std::string bytes, const std::string& path,
                                const HelperPolicy& policy) {
  // The size comes first, so that an oversized file is neither parsed, searched nor hashed. The
  // message spells the limit out as a number, so it has to change together with kMaxHelperBytes.
  if (bytes.size() > static_cast<std::size_t>(kMaxHelperBytes)) {
    return fail(refused({"a helper program is at most 8388608 bytes, the most helpers download",
                         path, std::to_string(bytes.size()) + " bytes", ""}));
  }
  auto id = identifyProgram(bytes);
  if (!id) {
    return fail(
        refused({"a helper program must be a build of lumaret-updater for x86-64 Linux "
                 "or Windows (its platform and version are read from the file)",
                 path, id.error().message(), ""}));
  }
  // The host as built, compared exactly: a program built for host:8443 asks another server
  // than one built for host, and every user it replaced would lose updates.
  if (id->releaseHost.empty()) {
    return fail(
        refused({"a helper program must say which release host it was built for (its "
                 "version record names the host and build kind): build it from these "
                 "sources",
                 path, "a program whose version record names no release host", ""}));
  }
  if (id->releaseHost != policy.host) {
    return fail(
        refused({"a helper program must be built for --host exactly "
                 "(LUMARET_RELEASE_HOST), or every user it replaces loses updates",
                 path, "built for \"" + id->releaseHost + "\" (--host " + policy.host + ")", ""}));
  }
  // testFeed lifts this one check only; the host and key checks still apply to a test build.
  if (id->buildKind != kReleaseBuild && !policy.testFeed) {
    std::string settings;
    for (const std::string& s : id->testSettings()) {
      settings += (settings.empty() ? "" : ", ") + testSettingEffect(s);
    }
    // A build that is not a release build but lists no test settings is described by its build
    // kind, so the message does not end at "built with".
    if (settings.empty()) settings = "build kind \"" + id->buildKind + "\"";
    return fail(
        refused({"a helper program must be a release build, without test settings "
                 "(only a rehearsal or test feed on loopback, --test-feed, may name a "
                 "test build)",
                 path, "built with " + settings, ""}));
  }
  // The keys are compiled in as their base64 text.
  const bool trustsKey =
      std::any_of(policy.expectKeys.begin(), policy.expectKeys.end(),
                  [&](const std::string& k) { return bytes.find(k) != std::string::npos; });
  // any_of over an empty list is false, so a policy without expectKeys refuses every program.
  if (!trustsKey) {
    return fail(
        refused({"a helper program must trust at least one --expect-key, or every user "
                 "it replaces loses updates",
                 path, "a program that trusts none of the --expect-key keys", ""}));
  }
  // One revoked key is enough to refuse the program, even when it also trusts an expected key and
  // so passed the check above.
  for (const std::string& revoked : policy.revokeKeys) {
    if (bytes.find(revoked) != std::string::npos) {
      return fail(
          refused({"a helper program must not trust a key being revoked, or every user "
                   "it replaces trusts the leaked key again",
                   path, "a program that trusts " + revoked + " (--revoke)", ""}));
    }
  }
  // The record leaves here without a URL, which the file's bytes cannot tell. readHelperFiles and
  // readRecordedHelpers fill it in before they call checkSet.
  HelperFile file;
  file.record.platform = id->platform;
  file.record.version = id->version;
  file.record.sha256 = sha256Hex(bytes);
  file.record.size = static_cast<std::int64_t>(bytes.size());
  // Moved only after the hash and the size were taken, since bytes is no longer usable from here
  // on.
  file.bytes = std::move(bytes);
  file.source = path;
  // helperFileName reads the version and platform, so both must be set in the record by now.
  file.fileName = helperFileName(file.record);
  return file;
}

/// The file's record, checked as checkProgram checks it.
Result<HelperFile> readOne(const std::string& path, const HelperPolicy& policy) {
  auto bytes = platform::readFile(path);
  if (!bytes) return fail(Error::wrap("--helper: %w", bytes.error()));
  return checkProgram(std::move(*bytes), path, policy);
}

/// Two files for one platform, and a record that helpers would not take.
Status checkSet(const std::vector<HelperFile>& helpers, const std::string& host) {
  for (std::size_t i = 0; i < helpers.size(); ++i) {
    // Each file is compared with the ones before it, so a pair is met once: three files give 1-0,
    // 2-0 and 2-1. The message names the earlier file first.
    for (std::size_t j = 0; j < i; ++j) {
      if (helpers[i].record.platform == helpers[j].record.platform) {
        return fail(refused({"one helper program per platform", "--helper",
                             helpers[j].source + " and " + helpers[i].source + " are both " +
                                 helpers[i].record.platform,
                             ""}));
      }
    }
    // A Release holding this one record makes helperFor's answer depend on nothing else. It is
    // asked for the record's own platform, so no answer means that helpers would not take the
    // record. The URL must be set before this.
    Release probe;
    probe.helpers = {helpers[i].record};
    if (!helperFor(probe, helpers[i].record.platform, host)) {
      return fail(
          refused({"the helper program's URL must pass the helpers' download policy for "
                   "--host (as the package URL does)",
                   helpers[i].source, inQuotes(helpers[i].record.url), ""}));
    }
  }
  return ok();
}

}  // namespace

std::string helperFileName(const HelperProgram& record) {
  std::string name = "lumaret-updater-" + record.version + "-" + record.platform;
  if (record.platform == kPlatformWindowsX64) name += ".exe";
  return name;
}

Result<std::vector<HelperFile>> readHelperFiles(const std::vector<std::string>& files,
                                                const std::string& packageUrl,
                                                const HelperPolicy& policy) {
  std::vector<HelperFile> helpers;
  // The package URL has passed the policy and ends in a file name: its folder is the same.
  const std::string folder = packageUrl.substr(0, packageUrl.rfind('/') + 1);
  for (const std::string& path : files) {
    auto file = readOne(path, policy);
    if (!file) return fail(file.error());
    // The folder keeps its final slash, so the name is simply appended: a package URL ending in
    // /dl/pkg.zip gives a helper URL ending in /dl/ and the helper's file name.
    file->record.url = folder + file->fileName;
    helpers.push_back(std::move(*file));
  }
  // Run after the loop, because it compares the files with each other and needs the URLs set
  // above.
  if (auto st = checkSet(helpers, policy.host); !st) return fail(st.error());
  return helpers;
}

Result<std::vector<HelperFile>> readRecordedHelpers(const json::Value& payload,
                                                    const std::string& releaseFile,
                                                    const HelperPolicy& policy) {
  std::vector<HelperFile> helpers;
  for (const HelperProgram& record : helpersFromJson(payload)) {
    auto name = urlFileName(record.url);
    if (!name) return fail(name.error());
    // Only the last segment of the URL is used, joined to the folder of release.json; nothing is
    // fetched from the URL here.
    auto file = readOne(joinPath(dirName(releaseFile), *name), policy);
    if (!file) return fail(file.error());
    // The URL and the file name come from the record, not from helperFileName, because the record
    // is already written in release.json. The other members stay as computed from the bytes, ready
    // for the comparison below.
    file->record.url = record.url;
    file->fileName = *name;
    // The left side was read from the program, the right side from release.json. The URL is left
    // out because it was just copied from the record and could not differ.
    if (file->record.platform != record.platform || file->record.version != record.version ||
        file->record.sha256 != record.sha256 || file->record.size != record.size) {
      return fail(
          refused({"a helper record must describe the program beside release.json "
                   "that its URL names (platform, version, size, sha256)",
                   file->source,
                   file->record.platform + " " + file->record.version + ", " +
                       std::to_string(file->record.size) + " bytes, sha256 " + file->record.sha256,
                   ""}));
    }
    helpers.push_back(std::move(*file));
  }
  // Whatever helpers would drop (a member that is no list, elements that are no records) is
  // refused rather than signed.
  const json::Value* member = nullptr;
  // Looks at the raw payload again, since helpersFromJson returns only the records it could read.
  // Names are compared with json::namesMatch instead of by exact key, and among several matches
  // that are not null the last one counts.
  if (payload.is_object()) {
    for (const auto& [name, value] : payload.get_ref<const json::Value::object_t&>()) {
      if (!value.is_null() && json::namesMatch(name, "helpers")) member = &value;
    }
  }
  // The counts show whether an element was dropped: a list of three elements that yields two
  // records is refused. A missing or null member leaves the pointer null and passes this check.
  if (member && (!member->is_array() || member->size() != helpers.size())) {
    return fail(refused({"release.json's helpers must be a list of helper records",
                         "release.json helpers", json::encode(*member, false), ""}));
  }
  if (auto st = checkSet(helpers, policy.host); !st) return fail(st.error());
  return helpers;
}

Status checkHelpersAgainstLive(const std::vector<HelperFile>& helpers, const Release& live,
                               const std::string& host) {
  for (const HelperFile& h : helpers) {
    auto current = helperFor(live, h.record.platform, host);
    // Without a live record that helpers would accept for this platform there is nothing to
    // compare with, so any version passes.
    if (!current) continue;
    const std::string value =
        h.record.version + " (live: " + current->version + ", " + h.record.platform + ")";
    // Equal versions are settled before versionAbove is asked, because an equal version is not
    // above and would be refused even with the same file. Against a live 1.5.0, the same 1.5.0
    // file passes here and other bytes under 1.5.0 are refused.
    if (h.record.version == current->version) {
      if (h.record.sha256 == current->sha256 && h.record.size == current->size) continue;
      return fail(refused(
          {"a helper version already offered must keep its file (helpers that "
           "replaced themselves with the live file never take another one of "
           "the same version): give the live file again, or build a higher "
           "version",
           h.source, value + ", sha256 " + h.record.sha256 + " (live: " + current->sha256 + ")",
           ""}));
    }
    // Only differing versions get here: against a live 1.5.0, 1.4.0 is refused and 1.6.0 goes on.
    if (!versionAbove(h.record.version, current->version)) {
      return fail(
          refused({"a helper program's version must be above the one the live feed "
                   "names for its platform (helpers never replace themselves with a "
                   "lower version)",
                   h.source, value, ""}));
    }
  }
  return ok();
}

// Two separate checks: the bytes must be those of the live record, and the program must still meet
// today's policy, which may have other keys than when the record was published.
Result<HelperFile> carriedHelper(const HelperProgram& record, std::string bytes,
                                 const std::string& where, const HelperPolicy& policy) {
  // The size is compared first, so the hash is computed here only for bytes of the right length.
  if (static_cast<std::int64_t>(bytes.size()) != record.size || sha256Hex(bytes) != record.sha256) {
    return fail(
        refused({"a live helper record is carried into the new feed only while its file "
                 "is served with the recorded bytes (give --drop-helper to stop offering "
                 "it, or --helper with a higher version)",
                 where,
                 std::to_string(bytes.size()) + " bytes, sha256 " + sha256Hex(bytes) +
                     " (the live feed records " + std::to_string(record.size) + " bytes, sha256 " +
                     record.sha256 + ")",
                 std::string(text::kHelperMismatchFormat.substr(
                     0, text::kHelperMismatchFormat.find("%s"))) +
                     "<file> (and keep their version)"}));
  }
  // Still a program for these helpers: a carried helper that trusts none of the keys signing
  // now (a rotation went on without it) would cut off every user it replaced.
  auto checked = checkProgram(bytes, where, policy);
  // checkProgram was given a copy, because bytes is still needed below. Its result serves only to
  // refuse: the HelperFile it built has no URL, so the live record is used instead.
  if (!checked) return fail(checked.error());
  HelperFile file;
  file.record = record;
  file.bytes = std::move(bytes);
  file.source = where;
  // The name follows the live URL, which is carried over unchanged; the standard name is used only
  // when no file name can be taken from that URL.
  auto name = urlFileName(record.url);
  file.fileName = name ? *name : helperFileName(record);
  file.carried = true;
  return file;
}

// No helpers gives an empty list, not null.
json::Value helpersToJson(const std::vector<HelperFile>& helpers) {
  json::Value list = json::Value::array();
  for (const HelperFile& h : helpers) {
    json::Value v = json::Value::object();
    v["platform"] = h.record.platform;
    v["version"] = h.record.version;
    v["url"] = h.record.url;
    v["sha256"] = h.record.sha256;
    v["size"] = h.record.size;
    list.push_back(std::move(v));
  }
  return list;
}

}  // namespace lumaret::publish

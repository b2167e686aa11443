/*
 * Keeps two kinds of record in the state directory, one text file per revoked key and one JSON
 * object from copy name to digest and signer keys. Feed verification loads the revoked keys,
 * passes them to the signature check and writes back the revocations that are new. The vouching
 * check joins both records with the bytes of the copy. Nothing is cached between calls, so each
 * one sees the files as they stand.
 */
#include "selfupdate/feed_trust.h"

#include <algorithm>

#include "core/crypto.h"
#include "core/json.h"
#include "core/path.h"
#include "core/text.h"
#include "folder/durable.h"
#include "platform/platform.h"
#include "selfupdate/host_copies.h"

namespace lumaret {
namespace {

constexpr unsigned kRecordMode = 0600;

bool contains(std::span<const std::string> list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

/// One copy's entry of copy-origins.json.
struct CopyOrigin {
  std::string sha256;
  std::vector<std::string> keys;
};

/// copy-origins.json as it stands; a missing or unreadable file is an empty record (the
/// installer then keeps nothing it cannot vouch for).
json::Value readOrigins(std::string_view stateDirectory) {
  auto text = platform::readFile(joinPath(stateDirectory, kCopyOriginsName));
  if (!text) return json::Value::object();
  auto value = json::parse(*text);
  // Valid JSON of another type, such as an array, also counts as empty, so callers can look up and
  // iterate members.
  if (!value || !value->is_object()) return json::Value::object();
  return std::move(*value);
}

std::optional<CopyOrigin> originOf(const json::Value& origins, std::string_view copyName) {
  auto entry = origins.find(std::string(copyName));
  if (entry == origins.end() || !entry->is_object()) return std::nullopt;
  CopyOrigin origin;
  std::optional<std::vector<std::string>> keys;
  if (!json::readString(*entry, "sha256", origin.sha256) ||
      !json::readStringList(*entry, "keys", keys) || !keys) {
    return std::nullopt;
  }
  origin.keys = std::move(*keys);
  return origin;
}

Status recordRevocation(std::string_view stateDirectory, const std::string& key) {
  const std::string path =
      joinPath(stateDirectory, std::string(kRevokedKeyPrefix) + feedKeyId(key));
  // The file ends in a newline, hence the trim before comparing. A file holding anything else is
  // overwritten with the key.
  if (auto present = platform::readFile(path); present && trimSpace(*present) == key) return ok();
  return atomicWrite(path, key + "\n", kRecordMode);
}

}  // namespace

bool isFeedTrustRecordName(std::string_view name) {
  return name == kCopyOriginsName || name.starts_with(kRevokedKeyPrefix);
}

Result<std::vector<std::string>> recordedRevocations(std::string_view stateDirectory) {
  std::vector<std::string> revoked;
  auto entries = platform::listDir(stateDirectory);
  if (!entries) {
    // Only a missing folder means no revocations; another listing error must reach the caller, or
    // a revoked key could pass as good.
    if (entries.error().isNotFound()) return revoked;
    return fail(entries.error());
  }
  for (const platform::DirEntry& entry : *entries) {
    if (!entry.name.starts_with(kRevokedKeyPrefix)) continue;
    // The limit counts accepted keys, so duplicates and files without a key do not use it up.
    if (revoked.size() == kMaxRecordedRevocations) break;
    auto text = platform::readFile(joinPath(stateDirectory, entry.name));
    if (!text) return fail(text.error());
    std::string key = trimSpace(*text);
    if (!feedKeyId(key).empty() && !contains(revoked, key)) revoked.push_back(std::move(key));
  }
  return revoked;
}

Result<VerifiedFeed> verifyFeedRecorded(std::string_view feed,
                                        std::span<const std::string> publicKeysBase64,
                                        std::string_view stateDirectory) {
  auto revoked = recordedRevocations(stateDirectory);
  if (!revoked) return fail(revoked.error());
  auto verified = verifyFeedTrusting(feed, publicKeysBase64, *revoked);
  if (!verified) return fail(verified.error());
  // If one of several new keys cannot be recorded, those written before it stay on disk and the
  // feed is withheld.
  for (const std::string& key : verified->revocations) {
    if (contains(*revoked, key)) continue;
    if (Status st = recordRevocation(stateDirectory, key); !st) return fail(st.error());
  }
  return verified;
}

Status recordCopyOrigin(std::string_view stateDirectory, std::string_view copyName,
                        std::string_view sha256Hex, const std::vector<std::string>& signers) {
  // One file is read, changed and written whole, which is why the lock matters: two unlocked calls
  // could each write a map lacking the other's entry.
  json::Value origins = readOrigins(stateDirectory);
  json::Value kept = json::Value::object();
  for (auto& [name, entry] : origins.items()) {
    // Only copies still in the folder keep their entry: the record stays as small as the folder.
    if (name != copyName && isHostCopyName(name) &&
        platform::fileKind(joinPath(stateDirectory, name), false)) {
      kept[name] = entry;
    }
  }
  json::Value entry = json::Value::object();
  entry["keys"] = json::Value(signers);
  entry["sha256"] = std::string(sha256Hex);
  kept[std::string(copyName)] = std::move(entry);
  return atomicJSON(joinPath(stateDirectory, kCopyOriginsName), kept);
}

bool copyVouchedFor(std::string_view stateDirectory, std::string_view copyPath,
                    std::span<const std::string> trusted) {
  auto origin = originOf(readOrigins(stateDirectory), baseName(copyPath));
  if (!origin) return false;
  auto revoked = recordedRevocations(stateDirectory);
  if (!revoked) return false;
  // One good signer is enough: with keys A and B, A revoked and B trusted, the copy passes. An
  // empty key list never does.
  const bool vouched = std::any_of(origin->keys.begin(), origin->keys.end(), [&](const auto& k) {
    return contains(trusted, k) && !contains(*revoked, k);
  });
  if (!vouched) return false;
  // The whole copy is read and hashed last, after the cheaper record checks have passed.
  auto bytes = platform::readFile(copyPath);
  return bytes && sha256Hex(*bytes) == origin->sha256;
}

}  // namespace lumaret

// The signed release feed: envelope decoding, Ed25519 verification against the trusted keys, the
// acceptance rules of a Release and of its helper records, and the dotted-version comparison used
// to refuse downgrades.
#include "release/feed.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/json.h"
#include "core/text.h"
#include "core/texts.h"
#include "release/download.h"

namespace lumaret {
namespace {

constexpr std::size_t kPublicKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;
constexpr std::size_t kSha256HexDigits = 64;
constexpr std::int64_t kFeedSchema = 1;
constexpr std::string_view kFeedChannel = "offline";
constexpr std::size_t kMaxVersionParts = 4;

constexpr std::size_t kKeyIdBytes = 8;

/// Every other member of the envelope is ignored, as programs built before "signatures" ignore
/// that one too.
Status envelopeFromJson(const json::Value& v, Envelope& out) {
  auto isObject = json::expectObject(v, "Envelope");
  if (!isObject) return fail(isObject.error());
  if (!*isObject) return ok();  // null: both texts stay empty and the signature check refuses
  if (auto s = json::readString(v, "payload", out.payload); !s) return s;
  if (auto s = json::readString(v, "signature", out.signature); !s) return s;
  if (auto s = json::readStringList(v, "signatures", out.signatures); !s) return s;
  // Only a hint for the wording of a refusal: one of the wrong form is as good as none.
  if (!json::readStringList(v, "key_ids", out.keyIds)) out.keyIds.reset();
  return ok();
}

bool listed(std::span<const std::string> keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

/// True when `keyText` is a trusted key that verifies `signature` over `payload`.
bool signedBy(const std::string& keyText, const std::string& payload,
              const std::string& signature) {
  if (signature.size() != kSignatureBytes) return false;
  auto key = decodeBase64(keyText);
  return key && key->size() == kPublicKeyBytes && ed25519Verify(*key, payload, signature);
}

/// True when "key_ids" names a key for every signature and none of them is a key this program
/// knows, trusted or revoked: the feed is signed by keys it has never been given.
bool signedOnlyByUnknownKeys(const Envelope& envelope, std::size_t signatureCount,
                             std::span<const std::string> trusted,
                             std::span<const std::string> revoked) {
  if (!envelope.keyIds || envelope.keyIds->size() != signatureCount) return false;
  // A key of its own that this program cannot read makes nothing certain.
  for (const std::string& key : trusted) {
    if (feedKeyId(key).empty()) return false;
  }
  for (const std::string& id : *envelope.keyIds) {
    for (auto keys : {trusted, revoked}) {
      for (const std::string& key : keys) {
        if (feedKeyId(key) == id) return false;
      }
    }
  }
  return true;
}

/// The payload's "revoked_keys" that count for a feed signed by `signers` (see VerifiedFeed).
Result<std::vector<std::string>> countedRevocations(const json::Value& payload,
                                                    std::span<const std::string> trusted,
                                                    const std::vector<std::string>& signers) {
  std::optional<std::vector<std::string>> named;
  if (auto s = json::readStringList(payload, "revoked_keys", named); !s) return fail(s.error());
  std::vector<std::string> counted;
  if (!named) return counted;
  if (named->size() > kMaxRevokedKeysPerFeed) return fail(text::kReleaseInvalid);
  for (const std::string& key : *named) {
    auto position = std::find(trusted.begin(), trusted.end(), key);
    if (position == trusted.end() || listed(counted, key)) continue;
    const bool laterSigner = std::any_of(position + 1, trusted.end(),
                                         [&](const std::string& k) { return listed(signers, k); });
    if (laterSigner) counted.push_back(key);
  }
  return counted;
}

// ---- Helper records ----------------------------------------------------------------------------

/// One element of "helpers". A member of the wrong JSON type leaves a record that no rule
/// passes (size 0), so that it still counts for its platform and is not used.
HelperProgram helperFromJson(const json::Value& v) {
  HelperProgram h;
  const bool read = json::readString(v, "platform", h.platform) &&
                    json::readString(v, "version", h.version) &&
                    json::readString(v, "url", h.url) && json::readString(v, "sha256", h.sha256) &&
                    json::readInt64(v, "size", h.size);
  if (!read) h.size = 0;
  return h;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool hexDigest(std::string_view text) {
  if (text.size() != kSha256HexDigits) return false;
  for (char c : text) {
    if (!isHexDigit(c)) return false;
  }
  return true;
}

/// The acceptance rules. Which rule failed is deliberately not reported.
bool acceptable(const Release& r) {
  if (r.schema != kFeedSchema) return false;
  if (r.channel != kFeedChannel) return false;
  if (r.revision <= 0) return false;
  if (!hexDigest(r.sha256)) return false;
  if (r.size < 1 || r.size > kMaxPackageBytes) return false;
  if (!r.notes || r.notes->empty()) return false;
  return true;
}

// ---- Version reading ---------------------------------------------------------------------------

/// Reads one version part like a formatted scan of one signed decimal integer: leading white
/// space skipped (a line feed there makes the part unreadable), one optional sign, at least one
/// digit, anything after the digits ignored. The value must fit a signed 64-bit integer.
std::optional<std::int64_t> readVersionPart(std::string_view part) {
  std::size_t pos = 0;
  while (pos < part.size()) {
    if (part[pos] == '\n') return std::nullopt;
    // Any other white space is skipped; an invalid sequence ends the skipping like a digit.
    char32_t c = 0;
    const int length = decodeUtf8(part.substr(pos), c);
    if (length == 0 || !isUnicodeSpace(c)) break;
    pos += static_cast<std::size_t>(length);
  }
  bool negative = false;
  if (pos < part.size() && (part[pos] == '+' || part[pos] == '-')) {
    negative = part[pos] == '-';
    ++pos;
  }
  // The magnitude is gathered unsigned so that the most negative value still fits.
  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(INT64_MAX);
  const std::uint64_t limit = negative ? kMaxPositive + 1 : kMaxPositive;
  std::uint64_t magnitude = 0;
  std::size_t digits = 0;
  for (; pos < part.size() && part[pos] >= '0' && part[pos] <= '9'; ++pos, ++digits) {
    std::uint64_t d = static_cast<std::uint64_t>(part[pos] - '0');
    if (magnitude > (limit - d) / 10) return std::nullopt;
    magnitude = magnitude * 10 + d;
  }
  if (digits == 0) return std::nullopt;
  if (negative) {
    return magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  return static_cast<std::int64_t>(magnitude);
}

/// Splits at every "." (the empty text is one empty part) into four slots, missing ones 0.
std::optional<std::array<std::int64_t, kMaxVersionParts>> readVersion(std::string_view text) {
  std::array<std::int64_t, kMaxVersionParts> slots{};
  std::size_t index = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (index == kMaxVersionParts) return std::nullopt;
    auto value = readVersionPart(part);
    if (!value) return std::nullopt;
    slots[index++] = *value;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return slots;
}

}  // namespace

std::string feedURL(std::string_view releaseHost) {
  std::string url = "https://";
  url += releaseHost;
  url += "/extensions/lumaret-offline-update.json";
  return url;
}

std::string feedKeyId(std::string_view publicKeyBase64) {
  auto key = decodeBase64(publicKeyBase64);
  if (!key || key->size() != kPublicKeyBytes) return {};
  return encodeHex(sha256(*key).substr(0, kKeyIdBytes));
}

Result<VerifiedFeed> verifyFeedTrusting(std::string_view feed,
                                        std::span<const std::string> publicKeysBase64,
                                        std::span<const std::string> revoked) {
  auto document = json::parse(feed);
  if (!document) return fail(document.error());
  Envelope envelope;
  if (auto s = envelopeFromJson(*document, envelope); !s) return fail(s.error());

  auto payload = decodeBase64(envelope.payload);
  if (!payload) return fail(payload.error());
  std::vector<std::string> signatures;
  signatures.reserve(1 + (envelope.signatures ? envelope.signatures->size() : 0));
  signatures.push_back(envelope.signature);
  if (envelope.signatures) {
    signatures.insert(signatures.end(), envelope.signatures->begin(), envelope.signatures->end());
  }
  if (signatures.size() > kMaxFeedSignatures || publicKeysBase64.size() > kMaxFeedKeys) {
    return fail(text::kSignatureInvalid);
  }
  // A program that cannot check any signature says why, rather than blaming the feed.
  if (auto why = signatureCheckUnavailable()) return fail(*why);
  // Every signature must decode, even after one has verified: a feed is judged the same
  // whatever keys the program trusts.
  std::vector<std::string> decoded;
  for (const std::string& text : signatures) {
    auto signature = decodeBase64(text);
    if (!signature) return fail(signature.error());
    decoded.push_back(std::move(*signature));
  }
  VerifiedFeed verified;
  bool revokedSigner = false;
  for (const std::string& key : publicKeysBase64) {
    const bool signs = std::any_of(decoded.begin(), decoded.end(), [&](const std::string& sig) {
      return signedBy(key, *payload, sig);
    });
    if (!signs) continue;
    if (listed(revoked, key)) {
      revokedSigner = true;
    } else {
      verified.signers.push_back(key);
    }
  }
  if (verified.signers.empty()) {
    if (!revokedSigner &&
        signedOnlyByUnknownKeys(envelope, signatures.size(), publicKeysBase64, revoked)) {
      return fail(text::kSignedByUnknownKey);
    }
    return fail(text::kSignatureInvalid);
  }

  // Only bytes that the publisher signed are ever parsed as a Release.
  auto body = json::parse(*payload);
  if (!body) return fail(body.error());
  if (auto s = releaseFromJson(*body, verified.release); !s) return fail(s.error());
  if (!acceptable(verified.release)) return fail(text::kReleaseInvalid);
  verified.release.helpers = helpersFromJson(*body);
  auto revocations = countedRevocations(*body, publicKeysBase64, verified.signers);
  if (!revocations) return fail(revocations.error());
  verified.revocations = std::move(*revocations);
  return verified;
}

Result<Release> verifyFeed(std::string_view feed, std::span<const std::string> publicKeysBase64) {
  auto verified = verifyFeedTrusting(feed, publicKeysBase64, {});
  if (!verified) return fail(verified.error());
  return std::move(verified->release);
}

Result<Release> verifyFeed(std::string_view feed, std::string_view publicKeyBase64) {
  const std::string key(publicKeyBase64);
  return verifyFeed(feed, std::span<const std::string>(&key, 1));
}

std::vector<HelperProgram> helpersFromJson(const json::Value& payload) {
  std::vector<HelperProgram> helpers;
  if (!payload.is_object()) return helpers;
  for (const auto& [name, value] : payload.get_ref<const json::Value::object_t&>()) {
    if (value.is_null() || !json::namesMatch(name, "helpers")) continue;
    helpers.clear();
    if (!value.is_array()) continue;
    for (const json::Value& item : value) {
      if (item.is_object()) helpers.push_back(helperFromJson(item));
    }
  }
  return helpers;
}

std::optional<HelperProgram> helperFor(const Release& release, std::string_view platform,
                                       std::string_view releaseHost) {
  if (platform.empty()) return std::nullopt;
  const HelperProgram* found = nullptr;
  for (const HelperProgram& h : release.helpers) {
    if (h.platform != platform) continue;
    if (found) return std::nullopt;  // two records for one platform: neither is trusted
    found = &h;
  }
  if (!found) return std::nullopt;
  if (!plainVersion(found->version) || !urlAdmitted(found->url, releaseHost) ||
      !hexDigest(found->sha256) || found->size < 1 || found->size > kMaxHelperBytes) {
    return std::nullopt;
  }
  return *found;
}

bool plainVersion(std::string_view v) {
  constexpr std::size_t kMaxPartDigits = 9;
  std::size_t parts = 1;
  std::size_t digits = 0;
  for (char c : v) {
    if (c == '.') {
      if (digits == 0 || ++parts > kMaxVersionParts) return false;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > kMaxPartDigits) return false;
    } else {
      return false;
    }
  }
  return digits > 0;
}

bool newerVersion(std::string_view a, std::string_view b) {
  // Both sides are read before comparing: a part that cannot be read on either side answers
  // false even when the slots before it already differ.
  auto va = readVersion(a);
  if (!va) return false;
  auto vb = readVersion(b);
  if (!vb) return false;
  for (std::size_t i = 0; i < kMaxVersionParts; ++i) {
    if ((*va)[i] != (*vb)[i]) return (*va)[i] > (*vb)[i];
  }
  return true;
}

bool versionAbove(std::string_view a, std::string_view b) {
  return newerVersion(a, b) && !newerVersion(b, a);
}

}  // namespace lumaret

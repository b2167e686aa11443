// The signed release feed: envelope decoding, Ed25519 verification against the trusted keys, the
// acceptance rules of a Release and of its helper records, and the dotted-version comparison used
// to refuse downgrades.
#include "release/feed.h"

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

/// Every other member of the envelope is ignored, as programs built before "signatures" ignore
/// that one too.
Status envelopeFromJson(const json::Value& v, Envelope& out) {
  auto isObject = json::expectObject(v, "Envelope");
  if (!isObject) return fail(isObject.error());
  if (!*isObject) return ok();  // null: both texts stay empty and the signature check refuses
  if (auto s = json::readString(v, "payload", out.payload); !s) return s;
  if (auto s = json::readString(v, "signature", out.signature); !s) return s;
  return json::readStringList(v, "signatures", out.signatures);
}

/// True when one of the trusted keys verifies `signature` over `payload`.
bool signedByTrustedKey(std::span<const std::string> keys, const std::string& payload,
                        const std::string& signature) {
  if (signature.size() != kSignatureBytes) return false;
  for (const std::string& keyText : keys) {
    auto key = decodeBase64(keyText);
    if (!key || key->size() != kPublicKeyBytes) continue;
    if (ed25519Verify(*key, payload, signature)) return true;
  }
  return false;
}

// ---- Helper records ----------------------------------------------------------------------------

/// One element of "helpers". A member of the wrong JSON type leaves a record that no rule
/// passes (size 0), so that it still counts for its platform and is not used.
HelperProgram helperFromJson(const json::Value& v) {
  HelperProgram h;
  const bool read = json::readString(v, "platform", h.platform) &&
                    json::readString(v, "version", h.version) &&
                    json::readString(v, "url", h.url) &&
                    json::readString(v, "sha256", h.sha256) &&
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

Result<Release> verifyFeed(std::string_view feed, std::span<const std::string> publicKeysBase64) {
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
  bool trusted = false;
  for (const std::string& text : signatures) {
    // Every signature must decode, even after one has verified: a feed is judged the same
    // whatever keys the program trusts.
    auto signature = decodeBase64(text);
    if (!signature) return fail(signature.error());
    trusted = trusted || signedByTrustedKey(publicKeysBase64, *payload, *signature);
  }
  if (!trusted) return fail(text::kSignatureInvalid);

  // Only bytes that the publisher signed are ever parsed as a Release.
  auto body = json::parse(*payload);
  if (!body) return fail(body.error());
  Release release;
  if (auto s = releaseFromJson(*body, release); !s) return fail(s.error());
  if (!acceptable(release)) return fail(text::kReleaseInvalid);
  release.helpers = helpersFromJson(*body);
  return release;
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

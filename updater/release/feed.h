// The signed release feed, the helper programs it may name, and version comparison.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "protocol/messages.h"

namespace lumaret {

inline constexpr std::int64_t kMaxFeedBytes = 1'048'576;
inline constexpr std::int64_t kMaxPackageBytes = 33'554'432;
/// The largest helper program a feed may name. The Windows executable has a 3 MiB budget and
/// the Linux release build is of the same order; 8 MiB leaves room for either to grow while a
/// wrong or hostile record can make a host download no more than a few programs' worth.
inline constexpr std::int64_t kMaxHelperBytes = 8'388'608;

/// The platform names of helper records.
inline constexpr std::string_view kPlatformWindowsX64 = "windows-x64";
inline constexpr std::string_view kPlatformLinuxX64 = "linux-x64";
/// This build's platform; empty where no helper program is published (no record applies).
#if defined(_WIN32) && defined(__x86_64__)
inline constexpr std::string_view kThisPlatform = kPlatformWindowsX64;
#elif defined(__linux__) && defined(__x86_64__)
inline constexpr std::string_view kThisPlatform = kPlatformLinuxX64;
#else
inline constexpr std::string_view kThisPlatform = "";
#endif

/// The most feed keys a program trusts (the build refuses more), and the most signatures a feed
/// may carry ("signature" and "signatures" together): a feed costs at most their product in
/// verifications. Two of each suffice for a rotation; the rest is headroom.
inline constexpr std::size_t kMaxFeedKeys = 4;
inline constexpr std::size_t kMaxFeedSignatures = 4;

/// The signed feed file: {"payload", "signature"} and, while a key is being rotated,
/// "signatures": more signatures of the same payload, by other keys. Programs built before
/// "signatures" existed read only the first two members and ignore the rest, so "signature"
/// holds the signature by the key that they trust.
///
/// "key_ids" names the key of each signature, in the same order ("signature" first): the
/// feedKeyId of its public key. It only chooses the text of a refusal (a feed signed by keys
/// this program does not know asks the user to reinstall); every signature is still tried
/// against every trusted key. It is a member of its own, not a change of "signature" or
/// "signatures", because programs built before it read those two with fixed types and ignore
/// every member they do not name.
struct Envelope {
  std::string payload;                                 ///< standard base64
  std::string signature;                               ///< standard base64 of 64 bytes
  std::optional<std::vector<std::string>> signatures;  ///< each standard base64 of 64 bytes
  std::optional<std::vector<std::string>> keyIds;      ///< each a feedKeyId
};

/// The short name of a feed key in "key_ids": the first 8 bytes of the SHA-256 of the 32-byte
/// public key, as 16 lowercase hex digits. Empty when `publicKeyBase64` is no such key.
std::string feedKeyId(std::string_view publicKeyBase64);

/// The most keys one feed may revoke ("revoked_keys" of the payload); more is an invalid feed.
inline constexpr std::size_t kMaxRevokedKeysPerFeed = 8;

/// A verified feed and who vouched for it.
struct VerifiedFeed {
  Release release;
  /// The trusted, unrevoked keys (base64, in the order the program lists them) whose signature
  /// verifies: the feed's provenance.
  std::vector<std::string> signers;
  /// The keys this feed revokes and that count here: each one a trusted key that the program
  /// lists before one of `signers` (keys are listed oldest first, and a revocation goes only
  /// forward, so that a leaked key can never revoke the key that replaces it). The payload's
  /// "revoked_keys" names the keys; a revocation of a key this program does not trust, or by no
  /// later signer, is ignored.
  std::vector<std::string> revocations;
};

/// "https://" + releaseHost + "/extensions/lumaret-offline-update.json"
std::string feedURL(std::string_view releaseHost);

/// Verifies the Ed25519 signatures over the decoded payload against the trusted keys (one
/// signature by one trusted key suffices; more than kMaxFeedSignatures signatures or
/// kMaxFeedKeys keys verify nothing), then reads and checks the Release, its helper records
/// included (see helperFor for how they are judged).
Result<Release> verifyFeed(std::string_view feed, std::span<const std::string> publicKeysBase64);
/// The same with one trusted key.
Result<Release> verifyFeed(std::string_view feed, std::string_view publicKeyBase64);
/// verifyFeed with revoked keys: a signature by one of `revoked` counts for nothing, so a feed
/// whose only valid signatures are by revoked keys is refused (its helper records with it).
/// When no trusted key verifies any signature and "key_ids" shows that every signature is by a
/// key outside `publicKeysBase64` and `revoked`, the refusal is text::kSignedByUnknownKey (the
/// user must reinstall); every other signature failure keeps text::kSignatureInvalid.
Result<VerifiedFeed> verifyFeedTrusting(std::string_view feed,
                                        std::span<const std::string> publicKeysBase64,
                                        std::span<const std::string> revoked);

/// The helper record of a verified Release for `platform`, when the feed names exactly one for
/// it and that one passes the rules: a plain version, a URL that the download policy admits for
/// `releaseHost`, 64 hex digits of SHA-256, a size from 1 to kMaxHelperBytes. Anything else
/// (no record, two records for the platform, a record that breaks a rule or whose members have
/// the wrong JSON types, a "helpers" member that is not an array) gives no record: the helper
/// is then not replaced, and the Release itself is used as if the member were absent.
std::optional<HelperProgram> helperFor(const Release& release, std::string_view platform,
                                       std::string_view releaseHost);

/// The records of a payload's "helpers" member as verifyFeed reads them: the last non-null
/// member of that name counts; one that is not an array gives none; elements that are not
/// objects are dropped; a record with a member of the wrong JSON type keeps size 0.
std::vector<HelperProgram> helpersFromJson(const json::Value& payload);

/// True when `v` is a plain version: 1 to 4 dot-separated parts of 1 to 9 decimal digits.
bool plainVersion(std::string_view v);

/// True when dotted version `a` is not older than `b`; false when either cannot be read.
bool newerVersion(std::string_view a, std::string_view b);
/// True when dotted version `a` is strictly above `b`; false when either cannot be read.
bool versionAbove(std::string_view a, std::string_view b);

}  // namespace lumaret

// What the state directory remembers about feed keys: the keys that a verified feed revoked, and
// the keys that vouched for each host copy that a replacement wrote.
//
// Revocations. A feed may name keys in its payload's "revoked_keys"; the ones that count
// (release/feed.h, VerifiedFeed) are recorded here before the feed is used, one file per key,
// "revoked-key-<feedKeyId>" holding the key's base64, written durably. One file per key needs
// no read-modify-write, so two requests of different folders that record at the same time lose
// nothing. Every mode that verifies a feed (the host's requests, --update, the replacement,
// the installer's fresh folder) goes through verifyFeedRecorded, so from the first verified
// revocation on a feed whose only valid signatures are by revoked keys is refused everywhere in
// this installation, whichever program reads it. Records are only ever added; --uninstall
// removes them with everything else.
//
// Origins. "copy-origins.json" maps a host copy's file name to the SHA-256 of its bytes and the
// keys that signed the feed it came through. The replacement writes the entry before the copy
// itself, under the replacement's lock, so that no copy it wrote is ever without one. The
// installer keeps a registered copy newer than itself only when this record vouches for it
// (copyVouchedFor): a copy that a leaked key brought in, or one that no record names, is
// replaced by the installer's own.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "release/feed.h"

namespace lumaret {

inline constexpr std::string_view kRevokedKeyPrefix = "revoked-key-";
inline constexpr std::string_view kCopyOriginsName = "copy-origins.json";
/// The most revocation records read; more files of that name are ignored (each revocation is
/// one key the publisher retired, so a real installation has a handful).
inline constexpr std::size_t kMaxRecordedRevocations = 64;

/// True for the names of the records above (the uninstaller removes them).
bool isFeedTrustRecordName(std::string_view name);

/// The revoked keys recorded in `stateDirectory`, as base64. None recorded (or no such folder):
/// empty. A record file that cannot be read is an error, so that a revocation is never forgotten
/// silently; one whose content is not a key is skipped.
Result<std::vector<std::string>> recordedRevocations(std::string_view stateDirectory);

/// verifyFeedTrusting with the revocations recorded in `stateDirectory`; then every revocation
/// that the feed carries and that counts is recorded there durably before the feed is returned
/// (a failure to record is the error: the next run must not forget it).
Result<VerifiedFeed> verifyFeedRecorded(std::string_view feed,
                                        std::span<const std::string> publicKeysBase64,
                                        std::string_view stateDirectory);

/// Records that the host copy `copyName` with SHA-256 `sha256Hex` came through a feed signed by
/// `signers`. Entries for copies no longer in the folder are dropped. The caller holds the
/// replacement's lock.
Status recordCopyOrigin(std::string_view stateDirectory, std::string_view copyName,
                        std::string_view sha256Hex, const std::vector<std::string>& signers);

/// True when the copy at `copyPath` came, by its record in `stateDirectory`, through a feed
/// signed by one of `trusted` that is not revoked there, and its bytes are still the recorded
/// ones. No record, another digest, an unreadable record or revocation: false.
bool copyVouchedFor(std::string_view stateDirectory, std::string_view copyPath,
                    std::span<const std::string> trusted);

}  // namespace lumaret

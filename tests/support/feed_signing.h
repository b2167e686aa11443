// Signed release feeds made at test time with the publisher's signing code, for tests of the
// feed itself and of everything that fetches one (handler, installer, integration).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumaret::testing {

/// A fresh Ed25519 key pair: the private seed and the public key in the form the program takes
/// (44 characters of standard base64).
struct FeedKey {
  std::string seed;
  std::string publicKeyBase64;
};

/// A new random key; a failure of the signing library aborts the test binary.
FeedKey makeFeedKey();

/// The feed file for `payload`, signed as it stands.
std::string signedFeed(const FeedKey& key, std::string_view payload);
/// The same signed by several keys: "signature" by the first, "signatures" by the others.
std::string signedFeed(const std::vector<FeedKey>& keys, std::string_view payload);

/// The text of a Release that passes every acceptance rule, with the given revision, version,
/// url and package digest (lowercase hex); schema 1, channel "offline", one note.
std::string releasePayload(long long revision, std::string_view version, std::string_view url,
                           std::string_view sha256Hex, long long size);

}  // namespace lumaret::testing

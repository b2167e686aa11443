// The signed release feed and version comparison.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "protocol/messages.h"

namespace lumaret {

inline constexpr std::int64_t kMaxFeedBytes = 1'048'576;
inline constexpr std::int64_t kMaxPackageBytes = 33'554'432;

/// The signed feed file.
struct Envelope {
  std::string payload;    ///< standard base64
  std::string signature;  ///< standard base64 of 64 bytes
};

/// "https://" + releaseHost + "/extensions/lumaret-offline-update.json"
std::string feedURL(std::string_view releaseHost);

/// Verifies the Ed25519 signature over the decoded payload, then reads and checks the Release.
Result<Release> verifyFeed(std::string_view feed, std::string_view publicKeyBase64);

/// True when dotted version `a` is not older than `b`; false when either cannot be read.
bool newerVersion(std::string_view a, std::string_view b);

}  // namespace lumaret

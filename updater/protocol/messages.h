// Records that travel between the browser and the host: Release, Response, and the progress
// callback `Emit`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace lumaret {

/// One helper program that the signed feed names for one platform. Read from the feed only; it
/// never travels to the extension.
struct HelperProgram {
  std::string platform;  ///< "windows-x64" or "linux-x64"
  std::string version;
  std::string url;
  std::string sha256;
  std::int64_t size = 0;
};

/// One release as the signed feed describes it. Members in written order.
struct Release {
  std::int64_t schema = 0;
  std::string channel;
  std::string version;
  std::int64_t revision = 0;
  std::string url;
  std::string sha256;
  std::int64_t size = 0;
  std::optional<std::vector<std::string>> notes;  ///< absent/null: nullopt
  /// The payload's optional "helpers" member, read by verifyFeed (release/feed.h). Neither
  /// releaseFromJson nor releaseToJson touches it: frames to the extension stay as they were.
  std::vector<HelperProgram> helpers;
};

/// Lenient reading of a Release (an object, or null which leaves it fresh).
Status releaseFromJson(const json::Value& v, Release& out);
/// All eight members in order; notes as an array (null only when absent).
json::Value releaseToJson(const Release& r);

/// One reply frame. Members are written in this order and omitted when empty / absent / 0.
struct Response {
  std::string state;
  std::string error;
  std::optional<Release> release;
  std::string root;
  std::string backupPath;
  std::int64_t revision = 0;
  /// Byte progress of a download (state `downloading`, only for a request that asked for it):
  /// bytes of the package on disk and its whole size. Written after every other member.
  std::optional<std::int64_t> received;
  std::optional<std::int64_t> total;
};

/// Compact encoding of a Response.
std::string encodeResponse(const Response& r);

/// Progress callback: each call writes exactly one Response frame, in call order.
using Emit = std::function<void(const Response&)>;

}  // namespace lumaret

// A stand-in for the release host: puts a fetcher into the module-level fetch operation that
// serves one signed feed and one package, records every request, and restores the previous
// fetcher when it goes.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/crypto.h"
#include "install/entry.h"
#include "release/download.h"
#include "release/feed.h"
#include "release/file_download.h"
#include "support/feed_signing.h"
#include "support/zip_package.h"

namespace lumaret::testing {

inline constexpr char kStandInHost[] = "release.test";
inline constexpr char kStandInPackageUrl[] = "https://release.test/extensions/lumaret-1.4.0.zip";

class ReleaseStandIn {
 public:
  struct Request {
    std::string url;
    std::int64_t max;
  };

  explicit ReleaseStandIn(const PackageSpec& pkg = {})
      : key_(makeFeedKey()), saved_(fetch()), savedFile_(fetchFile()) {
    fetchFile() = wholeBodyFileFetcher(
        [](std::string_view url, std::int64_t max) { return fetch()(url, max); });
    setPackage(buildPackage(pkg), pkg);
    fetch() = [this](std::string_view url, std::int64_t max) -> Result<std::string> {
      requests.push_back({std::string(url), max});
      if (beforeServing) beforeServing(url);
      if (url == feedURL(kStandInHost)) return feed;
      if (url == kStandInPackageUrl) return package;
      return fail("Get \"" + std::string(url) + "\": not served here");
    };
  }
  ~ReleaseStandIn() {
    fetch() = saved_;
    fetchFile() = savedFile_;
  }
  ReleaseStandIn(const ReleaseStandIn&) = delete;
  ReleaseStandIn& operator=(const ReleaseStandIn&) = delete;

  /// Serves `bytes` as the package, described by a feed that matches them.
  void setPackage(std::string bytes, const PackageSpec& pkg) {
    package = std::move(bytes);
    feed = signedFeed(
        key_, releasePayload(pkg.revision, pkg.version, kStandInPackageUrl, sha256Hex(package),
                             static_cast<long long>(package.size())));
  }

  /// The version the installer runs as: its host copy's name carries it.
  static constexpr std::string_view kStandInProgramVersion = "1.0.0";
  InstallSettings settings(std::string stateDirOverride) const {
    return {kStandInHost,
            {key_.publicKeyBase64},
            std::move(stateDirOverride),
            std::string(kStandInProgramVersion)};
  }

  std::string feed;
  std::string package;
  std::vector<Request> requests;
  std::function<void(std::string_view url)> beforeServing;

 private:
  FeedKey key_;
  Fetcher saved_;
  FileFetcher savedFile_;
};

}  // namespace lumaret::testing

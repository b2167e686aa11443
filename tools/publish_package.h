// Building a release package and its Release, shared by package, release and sign.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "folder/validate.h"
#include "protocol/messages.h"

namespace lumaret::publish {

inline constexpr std::string_view kFeedFileName = "lumaret-offline-update.json";
inline constexpr std::string_view kReleaseFileName = "release.json";
inline constexpr std::string_view kVersionedWorkerOption = "--versioned-worker";

/// A built package and what the warning about the worker needs to know of it.
struct Package {
  std::string bytes;
  std::string version;  ///< the manifest's version
  std::string worker;   ///< background.service_worker as packaged; empty when there is none
  /// The worker's RELEASE constant, when it has the line that stamp-release.sh writes.
  std::optional<std::string> releaseStamp;
};

/// The options of package and release that shape the package.
struct PackageOptions {
  bool versionedWorker = false;
};

/// The package of an extension folder: its managed entries only, and with --versioned-worker
/// the worker copy and the manifest that names it. The folder itself is never changed.
Result<Package> buildPackage(const std::string& folder, const PackageOptions& options);

/// Warns on standard error when the packaged worker path does not carry the release's
/// version (users would keep running the old script after the update), and when the worker's
/// RELEASE constant is not the version (an unstamped build reloads at every browser start).
void warnAboutWorker(std::string_view command, const Package& package);

/// A Release for `package` with the version of the folder's manifest and its revision file.
Result<Release> describe(const std::string& folder, std::string_view package, std::string url,
                         std::vector<std::string> notes);

/// Unpacks `package` exactly as a fresh install does (in a folder beside `near`, removed
/// afterwards), then applies what else must hold for the extension to load and to reach the
/// helper: "nativeMessaging", the browser's version syntax, every file the manifest refers to.
/// Returns the packaged Manifest.
Result<Manifest> checkFreshInstall(std::string_view package, const Release& release,
                                   const std::string& near);

/// The file name a URL ends in, without query or fragment.
Result<std::string> urlFileName(std::string_view url);

}  // namespace lumaret::publish

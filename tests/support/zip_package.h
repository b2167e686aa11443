// Release packages made at test time: a valid extension tree as ZIP entries, with the manifest
// fields and revision chosen by the test, and the Release that describes a package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "folder/validate.h"
#include "protocol/messages.h"
#include "support/zip_writer.h"

namespace lumaret::testing {

struct PackageSpec {
  std::string name = std::string(kProductName);
  std::string version = "1.4.0";
  std::optional<std::string> versionName;  ///< default: version + "-offline"
  std::string key = "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAtest";
  std::optional<std::vector<std::string>> permissions =
      std::vector<std::string>{"nativeMessaging", "storage"};
  std::optional<std::vector<std::string>> hostPermissions =
      std::vector<std::string>{"https://lumaret.invalid/*"};
  std::int64_t revision = 7;
};

/// manifest.json for the pkg (a list that is nullopt is left out).
std::string manifestText(const PackageSpec& pkg);

/// The Manifest an installed folder made from `pkg` would have.
Manifest manifestOf(const PackageSpec& pkg);

/// Every entry of a valid package in byte order of the paths: the managed entries with a few
/// files each, directory entries for src/ and icons/, and src/update/revision.json.
std::vector<testzip::Entry> packageEntries(const PackageSpec& pkg);

/// packageEntries() written as one archive.
std::string buildPackage(const PackageSpec& pkg = {});

/// A Release that passes the feed's rules and describes `package` exactly (size and lowercase
/// SHA-256), with the given version and revision.
Release releaseFor(std::string_view package, std::string_view version, std::int64_t revision);

}  // namespace lumaret::testing

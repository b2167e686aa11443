/*
 * Turns one PackageSpec into matching views of a package: manifest text, parsed Manifest, ZIP
 * entries and archive bytes. buildPackage() passes packageEntries() to the ZIP writer, and
 * releaseFor() then describes the finished bytes.
 */
#include "support/zip_package.h"

#include <nlohmann/json.hpp>

#include "core/crypto.h"

namespace lumaret::testing {

std::string manifestText(const PackageSpec& pkg) {
  // The ordered type keeps insertion order, so equal specs give identical text.
  nlohmann::ordered_json m;
  m["manifest_version"] = 3;
  m["name"] = pkg.name;
  m["version"] = pkg.version;
  m["version_name"] = pkg.versionName.value_or(pkg.version + "-offline");
  m["key"] = pkg.key;
  if (pkg.permissions) m["permissions"] = *pkg.permissions;
  if (pkg.hostPermissions) m["host_permissions"] = *pkg.hostPermissions;
  m["background"] = {{"service_worker", "src/background.js"}};
  return m.dump(2);
}

Manifest manifestOf(const PackageSpec& pkg) {
  Manifest m;
  m.name = pkg.name;
  m.version = pkg.version;
  // Must use the same default as manifestText(), or the two views of one spec would disagree:
  // "1.4.0" gives "1.4.0-offline" in both.
  m.versionName = pkg.versionName.value_or(pkg.version + "-offline");
  m.key = pkg.key;
  m.permissions = pkg.permissions;
  m.hostPermissions = pkg.hostPermissions;
  return m;
}

std::vector<testzip::Entry> packageEntries(const PackageSpec& pkg) {
  using testzip::directory;
  using testzip::file;
  const std::string revision = "{\n  \"revision\": " + std::to_string(pkg.revision) + "\n}";
  // Keep new entries in byte order of their UTF-8 names; the two Chinese names start with E4 and
  // E5, so they follow the ASCII ones.
  return {
      directory("icons/"),
      file("icons/16.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, '\x01'), 0),
      file("manifest.json", manifestText(pkg)),
      directory("src/"),
      file("src/background.js", "chrome.runtime.onInstalled.addListener(() => {});\n"),
      file("src/update/revision.json", revision),
      file("使用说明.html", "<!doctype html><p>使用说明</p>\n"),
      file("安装说明.html", "<!doctype html><p>安装说明</p>\n"),
  };
}

std::string buildPackage(const PackageSpec& pkg) { return testzip::build(packageEntries(pkg)); }

// Hash and size come from the package bytes, but version and revision are taken as given and not
// compared with its manifest.
Release releaseFor(std::string_view package, std::string_view version, std::int64_t revision) {
  Release r;
  r.schema = 1;
  r.channel = "offline";
  r.version = std::string(version);
  r.revision = revision;
  r.url = "https://release-host.invalid/extensions/lumaret.zip";
  r.sha256 = sha256Hex(package);
  r.size = static_cast<std::int64_t>(package.size());
  r.notes = std::vector<std::string>{"test release"};
  return r;
}

}  // namespace lumaret::testing

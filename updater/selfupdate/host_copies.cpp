#include "selfupdate/host_copies.h"

#include <set>

#include "core/json.h"
#include "core/texts.h"
#include "folder/durable.h"
#include "platform/platform.h"
#include "release/feed.h"

namespace lumaret {
namespace {

constexpr unsigned kManifestMode = 0600;
constexpr std::string_view kCopyStem = "lumaret-updater-";
constexpr std::string_view kCopySuffix = kNativePathStyle == PathStyle::kWindows ? ".exe" : "";

bool sameFile(std::string_view a, std::string_view b) {
  auto ca = platform::canonicalPath(a);
  auto cb = platform::canonicalPath(b);
  return ca && cb && *ca == *cb;
}

}  // namespace

Result<std::string> browserConfigHome() {
  if (std::string xdg = platform::envVar("XDG_CONFIG_HOME"); isAbsolutePath(xdg)) return xdg;
  const std::string home = platform::envVar("HOME");
  if (!isAbsolutePath(home)) return fail(text::kNoBrowserConfigHome);
  return joinPath(home, ".config");
}

std::string browserManifestPath(std::string_view configHome, const ConfigBrowser& browser) {
  return joinPath(joinPath(joinPath(configHome, browser.folder), "NativeMessagingHosts"),
                  std::string(kNativeHostName) + ".json");
}

std::string stateManifestPath(std::string_view stateDirectory) {
  return joinPath(stateDirectory, std::string(kNativeHostName) + ".json");
}

bool copyableVersion(std::string_view version) { return plainVersion(version); }

std::string hostCopyName(std::string_view version) {
  std::string name(kCopyStem);
  name += version;
  name += kCopySuffix;
  return name;
}

std::optional<std::string> copyVersion(std::string_view name) {
  if (!name.starts_with(kCopyStem) || !name.ends_with(kCopySuffix)) return std::nullopt;
  std::string_view version = name.substr(kCopyStem.size());
  version.remove_suffix(kCopySuffix.size());
  if (!copyableVersion(version)) return std::nullopt;
  return std::string(version);
}

bool isHostCopyName(std::string_view name) {
  return name == kUnversionedCopyName || copyVersion(name).has_value();
}

Result<std::string> manifestProgram(std::string_view manifestPath) {
  auto text = platform::readFile(manifestPath);
  if (!text) return fail(text.error());
  auto value = json::parse(*text);
  if (!value) return fail(value.error());
  if (!value->is_object() || !value->contains("path") || !(*value)["path"].is_string()) {
    return fail(formatMessage(text::kHostManifestUnreadableFormat, {manifestPath}));
  }
  return (*value)["path"].get<std::string>();
}

std::vector<NamedProgram> manifestsNamingPrograms(std::string_view stateDirectory) {
  std::vector<std::string> manifests;
  if constexpr (kNativePathStyle != PathStyle::kWindows) {
    if (auto config = browserConfigHome()) {
      for (const ConfigBrowser& browser : kConfigBrowsers) {
        manifests.push_back(browserManifestPath(*config, browser));
      }
    }
  }
  manifests.push_back(stateManifestPath(stateDirectory));
  std::vector<NamedProgram> named;
  for (std::string& manifest : manifests) {
    if (auto program = manifestProgram(manifest)) {
      named.push_back({std::move(manifest), std::move(*program)});
    }
  }
  return named;
}

Status repointManifest(std::string_view manifestPath, std::string_view program) {
  auto text = platform::readFile(manifestPath);
  if (!text) return fail(text.error());
  auto value = json::parse(*text);
  if (!value) return fail(value.error());
  if (!value->is_object()) {
    return fail(formatMessage(text::kHostManifestUnreadableFormat, {manifestPath}));
  }
  (*value)["path"] = std::string(program);
  return atomicWrite(manifestPath, json::encode(*value, /*indented=*/true), kManifestMode);
}

std::vector<std::string> removeUnusedCopies(std::string_view stateDirectory) {
  std::vector<std::string> removed;
  auto entries = platform::listDir(stateDirectory);
  if (!entries) return removed;
  // A name is enough to keep a copy: a manifest naming it through another spelling of the
  // state directory must not lose its program.
  std::set<std::string> named;
  bool stateManifestRead = false;
  for (const NamedProgram& n : manifestsNamingPrograms(stateDirectory)) {
    named.insert(baseName(n.program));
    stateManifestRead = stateManifestRead || n.manifest == stateManifestPath(stateDirectory);
  }
  // Without the installation's own manifest nothing tells which copy is registered.
  if (!stateManifestRead) return removed;
  auto self = platform::executablePath();
  for (const platform::DirEntry& entry : *entries) {
    if (entry.kind != platform::FileKind::kRegular || !isHostCopyName(entry.name)) continue;
    if (named.contains(entry.name)) continue;
    const std::string path = joinPath(stateDirectory, entry.name);
    // Deleting the running program would only be refused (after the hold retries).
    if (kNativePathStyle == PathStyle::kWindows && self && sameFile(*self, path)) continue;
    if (platform::removePath(path)) removed.push_back(entry.name);
  }
  return removed;
}

bool unusedCopiesPresent(std::string_view stateDirectory) {
  auto entries = platform::listDir(stateDirectory);
  auto self = platform::executablePath();
  if (!entries || !self) return false;
  const std::string own = baseName(*self);
  auto registered = manifestProgram(stateManifestPath(stateDirectory));
  const std::string named = registered ? baseName(*registered) : std::string();
  for (const platform::DirEntry& entry : *entries) {
    if (isHostCopyName(entry.name) && entry.name != own && entry.name != named) return true;
  }
  return false;
}

}  // namespace lumaret

// The host copies in the state directory and the host manifests that name one of them.
//
// Each helper version the browser may start lives under its own name,
// "lumaret-updater-<version>" (".exe" on Windows): a running copy is never overwritten, and a
// new one is complete and flushed before any manifest names it. "lumaret-updater" without a
// version is the copy of installers from before versioned copies; it counts as older than any
// versioned one. The manifest that the browser reads is the one in the state directory on
// Windows (the registry names that file) and, on POSIX, the copy in each browser's
// NativeMessagingHosts folder; the state directory's own manifest is kept as well and is
// replaced last, so it names the registered copy once every browser's does.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/path.h"

namespace lumaret {

/// The native host's name: the manifest's `name`, its file stem and the registry keys' last
/// component.
inline constexpr std::string_view kNativeHostName = "com.kestrova.lumaret_updater";

/// A browser of the Chromium family on POSIX: its configuration folder below $XDG_CONFIG_HOME,
/// where the browser looks for NativeMessagingHosts/<host name>.json.
struct ConfigBrowser {
  std::string_view folder;
  /// Registered even when its folder does not exist yet (the folders are created). The others
  /// are registered only where the browser's own folder already exists, so that no folders
  /// appear for browsers the user does not have.
  bool always;
};
/// Every browser registered on POSIX, in order; install, uninstall and the host replacement all
/// go through it.
inline constexpr std::array<ConfigBrowser, 9> kConfigBrowsers = {{
    {"google-chrome", true},
    {"chromium", true},
    {"microsoft-edge", true},
    {"google-chrome-beta", false},
    {"google-chrome-unstable", false},
    {"microsoft-edge-beta", false},
    {"microsoft-edge-dev", false},
    {"BraveSoftware/Brave-Browser", false},
    {"vivaldi", false},
}};

/// $XDG_CONFIG_HOME when absolute, else $HOME/.config; an error when neither names a folder.
Result<std::string> browserConfigHome();
/// "<config>/<browser>/NativeMessagingHosts/com.kestrova.lumaret_updater.json".
std::string browserManifestPath(std::string_view configHome, const ConfigBrowser& browser);
/// The state directory's host manifest, "<state>/com.kestrova.lumaret_updater.json".
std::string stateManifestPath(std::string_view stateDirectory);

/// The copy name of the unversioned copy of earlier installers.
inline constexpr std::string_view kUnversionedCopyName =
    kNativePathStyle == PathStyle::kWindows ? "lumaret-updater.exe" : "lumaret-updater";
/// True for a version that can be part of a copy name: a plain version (release/feed.h), so
/// nothing but digits and dots.
bool copyableVersion(std::string_view version);
/// "lumaret-updater-<version>" (".exe" on Windows); `version` must be copyable.
std::string hostCopyName(std::string_view version);
/// True for the names hostCopyName gives and for kUnversionedCopyName.
bool isHostCopyName(std::string_view name);
/// The version a copy name carries; none for the unversioned copy and for other names.
std::optional<std::string> copyVersion(std::string_view name);

/// Reads the "path" member of the host manifest at `manifestPath`.
Result<std::string> manifestProgram(std::string_view manifestPath);
/// Every host manifest that exists and names a program: the browsers' copies on POSIX (in
/// kConfigBrowsers order), then the state directory's. Unreadable ones are skipped.
struct NamedProgram {
  std::string manifest;
  std::string program;
};
std::vector<NamedProgram> manifestsNamingPrograms(std::string_view stateDirectory);

/// Rewrites the host manifest at `manifestPath` atomically (temporary, flush, rename, folder
/// flush) with "path" set to `program` and every other member as it was.
Status repointManifest(std::string_view manifestPath, std::string_view program);

/// Removes the host copies in `stateDirectory` that no host manifest names (on Windows, not the
/// running program either). A copy that cannot be removed stays for a later run: on Windows a
/// running program cannot be deleted, which is what keeps a copy that another host still runs.
/// On POSIX a running program, this one included, is not disturbed by the removal of its name.
/// Nothing is removed while the state directory's manifest cannot be read. Returns the names
/// removed.
std::vector<std::string> removeUnusedCopies(std::string_view stateDirectory);

/// A cheap look (one listing, one small read) for work removeUnusedCopies may have: true when
/// the state directory holds a host copy that is neither the running program nor the one the
/// state directory's manifest names.
bool unusedCopiesPresent(std::string_view stateDirectory);

}  // namespace lumaret

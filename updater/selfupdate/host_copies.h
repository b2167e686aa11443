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

/// The installation's registration record, "<state>/host-registration.json": the copy that is
/// registered and every host manifest file the installer and the replacement wrote, so that
/// no later run depends on its own environment ($XDG_CONFIG_HOME, $HOME) to find them. Each
/// writer stores it durably BEFORE the first manifest that it adds or repoints, so a record
/// never names less than the manifests do.
inline constexpr std::string_view kRegistrationRecordName = "host-registration.json";
struct RegistrationRecord {
  std::string program;                 ///< absolute path of the registered copy
  std::vector<std::string> manifests;  ///< absolute paths; the state directory's is not listed
};
/// The stored record; not found when there is none (installations from before it).
Result<RegistrationRecord> readRegistrationRecord(std::string_view stateDirectory);
Status writeRegistrationRecord(std::string_view stateDirectory, const RegistrationRecord& record);

/// One host manifest and what it names.
struct NamedProgram {
  std::string manifest;
  std::string program;
};

/// The registration as the files show it. The one rule for "the registered copy", used by the
/// host, the replacement, --update, --install and --uninstall alike:
///   1. the copy the registration record names, when that file exists;
///   2. else (no record, or its copy is gone) the copy of the highest version that a host
///      manifest names and that exists in the state directory; the unversioned copy and any
///      other name count as older than every versioned copy.
/// A manifest names a copy by the copy's file name (a name is enough: a manifest that names it
/// through another spelling of the state directory must not lose its program).
struct Registration {
  std::string stateDirectory;  ///< absolute
  bool installed = false;      ///< the state directory's manifest exists
  std::optional<RegistrationRecord> record;
  /// The browsers' manifests (the record's, then any visible now through the environment that
  /// names a copy in the state directory) and the state directory's last; only those that
  /// exist.
  std::vector<std::string> manifests;
  std::vector<NamedProgram> named;  ///< the manifests above that could be read, same order
  /// A manifest exists that cannot be read: which copy it names is unknown, so every copy stays.
  bool unreadable = false;
  std::vector<std::string> copies;        ///< host copy names present in the state directory
  std::optional<std::string> registered;  ///< absolute path, by the rule above
  bool recordComplete = false;  ///< the record exists and lists every browser manifest above

  /// True when the registered copy is known and every manifest names it.
  bool manifestsAgree() const;
  /// True when `name` (a copy's file name) may be removed: nothing names it and nothing is
  /// unknown.
  bool removable(std::string_view name) const;
};
Registration inspectRegistration(std::string_view stateDirectory);

/// A cheap look for unfinished work (a few small reads and one listing): installed, and a
/// manifest that does not name the registered copy, or a copy that is neither registered nor
/// the running program. What the host asks before it starts its replacement.
bool registrationUnfinished(std::string_view stateDirectory);

/// Rewrites the host manifest at `manifestPath` atomically (temporary, flush, rename, folder
/// flush) with "path" set to `program` and every other member as it was.
Status repointManifest(std::string_view manifestPath, std::string_view program);

/// Removes the host copies in the state directory that no host manifest (of
/// inspectRegistration: the record's and the visible ones) names and that are not the registered
/// copy; on Windows not the running program either. A copy that cannot be removed stays for a
/// later run: on Windows a running program cannot be deleted, which is what keeps a copy that
/// another host still runs. On POSIX a running program, this one included, is not disturbed
/// by the removal of its name. Nothing is removed while the state directory's manifest is
/// missing or any manifest cannot be read. Returns the names removed.
std::vector<std::string> removeUnusedCopies(std::string_view stateDirectory);

}  // namespace lumaret

// The ways main hands the process over to installation: the interactive installer
// (`--install`), the uninstaller (`--uninstall`), the command-line update (`--update`) and the
// headless preparation mode (`--prepare-integration <folder>`).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace lumaret {

/// The compiled-in values the installation roads need; only main reads them from the build.
struct InstallSettings {
  std::string releaseHost;
  std::vector<std::string> feedPublicKeys;  ///< the trusted feed keys (release/feed.h)
  std::string stateDirOverride;             ///< empty in release builds
  std::string programVersion;               ///< the running program's version
};

/// The interactive installer. Progress lines go to standard output; the one final failure is
/// returned and main prints it on standard error ("安装未完成： <text>") with exit status 1.
Status install(const InstallSettings& settings);

/// The uninstaller. Under install.lock (held: the installer's busy text) it removes the browser
/// registrations first, then the host manifest, config.json, wizard.html, every host copy
/// ("lumaret-updater" and "lumaret-updater-<version>"), the guide pages, leftover temporary
/// files and every folder lock (and the replacement's lock) it can take without waiting,
/// then install.lock and the state directory when it is empty. It never touches an extension
/// folder; its closing lines name every folder config.json recorded. Progress lines go to
/// standard output, the one failure line ("卸载未完成： <text>") to standard error; returns the
/// exit status: 0 when everything was removed or nothing was installed, 1 on a failure or when
/// a host copy could not be deleted (everything else is removed first).
int runUninstall(const InstallSettings& settings);

/// The command-line update (`--update`): for every folder config.json records, in ID order, the
/// same update as the host's `update` request (recovery first, the folder lock, feed, package,
/// journaled swap), without user data. Progress lines go to standard output; each folder ends
/// with one line: the release it was updated to or that it is current (standard output), or
/// "更新未完成： <folder>：<error>" (standard error; a held lock gives the request's busy text),
/// and the next folder follows. Then the helper itself is brought up to date when the feed
/// names a newer one for this platform (replaceFromFeed): "更新助手已更新到 <version> 版" on
/// standard output, or "更新未完成： 更新助手未能更新：<error>" on standard error. Returns the
/// exit status: 0 only when every folder and the helper ended well; 1 when one did not, or when
/// config.json is missing, unreadable or records no folder.
int runCommandLineUpdate(const InstallSettings& settings);

/// The headless preparation mode, only reached when `settings.stateDirOverride` is not empty.
/// Writes its own result line or error line and returns the process exit status (0 or 1).
int runHeadless(const InstallSettings& settings, std::string_view folder);

}  // namespace lumaret

// The two ways main hands the process over to installation: the interactive installer
// (`--install`) and the headless preparation mode (`--prepare-integration <folder>`).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace lumaret {

/// The compiled-in values the installation roads need; only main reads them from the build.
struct InstallSettings {
  std::string releaseHost;
  std::string feedPublicKey;
  std::string stateDirOverride;  ///< empty in release builds
};

/// The interactive installer. Progress lines go to standard output; the one final failure is
/// returned and main prints it on standard error ("安装未完成： <text>") with exit status 1.
Status install(const InstallSettings& settings);

/// The headless preparation mode, only reached when `settings.stateDirOverride` is not empty.
/// Writes its own result line or error line and returns the process exit status (0 or 1).
int runHeadless(const InstallSettings& settings, std::string_view folder);

}  // namespace lumaret

// Choosing the extension folder for an installation: adopt the one the user pointed at, or
// build a fresh one from the signed release beside it.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "folder/validate.h"
#include "install/entry.h"

namespace lumaret {

/// Name of the folder created inside the chosen folder, in exactly this letter case.
inline constexpr std::string_view kNewFolderName = "Lumaret";
/// Prefix of the temporary folder a fresh extension folder is built in.
inline constexpr std::string_view kInstallTempPrefix = ".lm-install-";

struct PreparedFolder {
  std::string folder;  ///< canonical extension folder
  bool fresh = false;  ///< built by this call (true) or adopted (false)
};

/// True when the Manifest's permissions hold "nativeMessaging" exactly: a freshly built folder
/// must, or the extension could never reach the helper. The publisher's tool asks the same.
bool requestsNativeMessaging(const Manifest& manifest);

/// Resolves `chosen` (absolute, links resolved; "" is the current directory). When it holds
/// manifest.json it is the target itself, otherwise its sub-folder "Lumaret". An existing
/// target is adopted only when it validates and has a readable revision, with no lock and no
/// write. A missing one is built under the folder lock of the target: feed, verification,
/// package, extraction into ".lm-install-<n>" inside the resolved folder, validation, the
/// "nativeMessaging" permission, then one rename. Progress lines go to standard output while
/// building. On every way out the temporary folder is removed before the lock is released; an
/// existing target is never written into. With `byteProgress` the package's download shows its
/// progress line (install/console_progress.h) between them.
Result<PreparedFolder> prepareInstallation(const InstallSettings& settings, std::string_view chosen,
                                           bool byteProgress = false);

}  // namespace lumaret

// The interactive installer: folder question, preparation, identity, host executable, host
// manifest, Config, browser registration and the guide page.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/path.h"
#include "install/entry.h"

namespace lumaret {

inline constexpr std::string_view kHostDescription = "Lumaret official website updater";
inline constexpr std::string_view kInstallLockName = "install.lock";
inline constexpr std::string_view kConfigFileName = "config.json";

/// The native-messaging host manifest: allowed_origins (one "chrome-extension://<id>/" per key
/// of `roots`, in key order), description, name, path, type "stdio"; indented by two spaces,
/// no final line feed, "<" ">" "&" escaped.
std::string hostManifest(const std::map<std::string, std::string>& roots,
                         std::string_view executablePath);

/// What the installer knows when it decides whether the registered copy stays registered
/// instead of its own program. More conditions come as fields here.
struct KeepFacts {
  std::string installerVersion;
  std::string registeredProgram;                 ///< empty: nothing is registered
  std::optional<std::string> registeredVersion;  ///< none for the unversioned copy
  /// The state directory shows that the registered copy, with these very bytes, came through a
  /// feed verified with a key the installer trusts and that is not revoked (copyVouchedFor).
  bool vouchedFor = false;
};
/// The installer's keep-newer decision: the registered copy (the one rule of
/// inspectRegistration) stays when its version is above the installer's and it is vouched for.
bool keepsRegisteredCopy(const KeepFacts& facts);

/// Where the folder question comes from: askInstallDirectory in the program; tests whose
/// platform has no usable dialog pass their own.
using AskDirectory = std::function<Result<std::string>()>;

/// install() with the folder question given. Holds install.lock for the whole run. Writes, in
/// this order: host copy "lumaret-updater-<version>" (0700; the registered copy is kept
/// instead when keepsRegisteredCopy says so, with a line saying so), the registration record,
/// host manifest (0600), config.json, the registration of each browser, every other manifest
/// the record lists repointed, then removes the host copies nothing names any more, then the
/// guide page; nothing is undone when a later step fails. Refuses to map an
/// extension ID that the Config already maps to another non-empty folder.
Status installWith(const InstallSettings& settings, const AskDirectory& ask);

}  // namespace lumaret

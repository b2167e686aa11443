#include "install/installer.h"

#include "core/json.h"
#include "core/text.h"
#include "core/texts.h"
#include "folder/durable.h"
#include "folder/validate.h"
#include "install/dialog.h"
#include "install/guide.h"
#include "install/identity.h"
#include "install/prepare.h"
#include "install/registration.h"
#include "platform/platform.h"
#include "release/feed.h"
#include "selfupdate/host_copies.h"
#include "selfupdate/self_update.h"

namespace lumaret {
namespace {

constexpr unsigned kExecutableMode = 0700;
constexpr unsigned kManifestMode = 0600;
constexpr std::string_view kOriginPrefix = "chrome-extension://";

/// The Config as it stands; a missing file is an empty Config, any other failure is returned.
Result<Config> readConfig(const std::string& path) {
  Config config;
  Status read =
      readJSON(path, [&config](const json::Value& v) { return configFromJson(v, config); });
  if (!read) {
    if (!read.error().isNotFound()) return fail(read.error());
    config = Config{};
  }
  if (!config.roots) config.roots.emplace();
  return config;
}

/// The host copy the installation is to register: the running program, copied into the state
/// directory under its version's name, unless the manifest there already names a copy of a newer
/// version that still exists, which is kept (and said so). Returns the copy's absolute path.
Result<std::string> installHostExecutable(const std::string& stateDirectory,
                                          std::string_view programVersion) {
  auto state = platform::absolutePath(stateDirectory);
  if (!state) return fail(state.error());
  if (auto registered = manifestProgram(stateManifestPath(*state))) {
    const auto version = copyVersion(baseName(*registered));
    if (version && versionAbove(*version, programVersion) &&
        platform::fileKind(*registered, /*followLinks=*/false)) {
      platform::printOut(formatMessage(text::kNewerHostKeptFormat, {*version, programVersion}) +
                         "\n");
      return std::move(*registered);
    }
  }
  auto self = platform::executablePath();
  if (!self) return fail(self.error());
  auto bytes = platform::readFile(*self);
  if (!bytes) return fail(bytes.error());
  const std::string target = joinPath(*state, hostCopyName(programVersion));
  // The same program in place is left alone: on Windows it may be running as a host now.
  if (auto present = platform::readFile(target); present && *present == *bytes) return target;
  if (Status written = atomicWrite(target, *bytes, kExecutableMode); !written) {
    return fail(written.error());
  }
  return target;
}

}  // namespace

std::string hostManifest(const std::map<std::string, std::string>& roots,
                         std::string_view executablePath) {
  json::Value origins = json::Value::array();
  for (const auto& [id, folder] : roots) {
    origins.push_back(std::string(kOriginPrefix) + id + "/");
  }
  json::Value manifest = json::Value::object();
  manifest["allowed_origins"] = std::move(origins);
  manifest["description"] = std::string(kHostDescription);
  manifest["name"] = std::string(kNativeHostName);
  manifest["path"] = std::string(executablePath);
  manifest["type"] = "stdio";
  return json::encode(manifest, /*indented=*/true);
}

Status installWith(const InstallSettings& settings, const AskDirectory& ask) {
  const StateDir state = stateDir(settings.stateDirOverride);
  if (state.error) return fail(*state.error);
  auto installLock = lockFile(joinPath(state.path, kInstallLockName));
  if (!installLock) return fail(text::kInstallerBusy);

  auto answer = ask();
  if (!answer) return fail(answer.error());
  platform::printOut(std::string(text::kPreparing) + "\n");

  auto prepared = prepareInstallation(settings, trimSpace(*answer), /*byteProgress=*/true);
  if (!prepared) return fail(prepared.error());
  const std::string& folder = prepared->folder;
  auto manifest = validateRoot(folder);
  if (!manifest) return fail(manifest.error());
  auto id = extensionID(folder, manifest->key, kIdentityPlatform);
  if (!id) return fail(id.error());

  const std::string configPath = joinPath(state.path, kConfigFileName);
  auto config = readConfig(configPath);
  if (!config) return fail(config.error());
  auto& roots = *config->roots;
  if (auto known = roots.find(*id);
      known != roots.end() && !known->second.empty() && known->second != folder) {
    return fail(text::kIdConflict);
  }
  roots[*id] = folder;

  // No replacement may write or remove a copy, or repoint a manifest, in the meantime.
  auto replaceLock = waitForReplaceLock(state.path);
  if (!replaceLock) return fail(text::kInstallerBusy);
  auto executable = installHostExecutable(state.path, settings.programVersion);
  if (!executable) return fail(executable.error());
  auto manifestPath =
      platform::absolutePath(joinPath(state.path, std::string(kNativeHostName) + ".json"));
  if (!manifestPath) return fail(manifestPath.error());
  if (Status written = atomicWrite(*manifestPath, hostManifest(roots, *executable), kManifestMode);
      !written) {
    return fail(written.error());
  }
  if (Status saved = atomicJSON(configPath, configToJson(*config)); !saved) {
    return fail(saved.error());
  }
  if (Status registered = registerHost(*manifestPath); !registered) {
    return fail(registered.error());
  }
  // Copies of other versions (a replaced host's, an earlier installer's) go once no manifest
  // names them; one still running stays for a later run.
  (void)removeUnusedCopies(state.path);
  replaceLock->reset();

  platform::printOut(std::string(text::kConfiguredPrefix) + " " + folder + "\n");
  // The installer lock is held until the guide's opener has returned.
  return showInstallGuide(folder, prepared->fresh, state.path);
}

Status install(const InstallSettings& settings) {
  return installWith(settings, askInstallDirectory);
}

}  // namespace lumaret

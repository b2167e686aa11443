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

/// Copies the running executable into the state directory and returns the copy's absolute path.
Result<std::string> installHostExecutable(const std::string& stateDirectory) {
  auto self = platform::executablePath();
  if (!self) return fail(self.error());
  auto bytes = platform::readFile(*self);
  if (!bytes) return fail(bytes.error());
  auto target = platform::absolutePath(joinPath(stateDirectory, kHostExecutableName));
  if (!target) return fail(target.error());
  if (Status written = atomicWrite(*target, *bytes, kExecutableMode); !written) {
    return fail(written.error());
  }
  return std::move(*target);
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

  auto prepared = prepareInstallation(settings, trimSpace(*answer));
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

  auto executable = installHostExecutable(state.path);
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

  platform::printOut(std::string(text::kConfiguredPrefix) + " " + folder + "\n");
  // The installer lock is held until the guide's opener has returned.
  return showInstallGuide(folder, prepared->fresh, state.path);
}

Status install(const InstallSettings& settings) {
  return installWith(settings, askInstallDirectory);
}

}  // namespace lumaret

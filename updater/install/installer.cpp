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
#include "selfupdate/feed_trust.h"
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

/// The installer's own program copied into the state directory under its version's name.
/// The same program in place is left alone: on Windows it may be running as a host now.
Result<std::string> writeOwnCopy(const std::string& state, std::string_view programVersion) {
  auto self = platform::executablePath();
  if (!self) return fail(self.error());
  auto bytes = platform::readFile(*self);
  if (!bytes) return fail(bytes.error());
  const std::string target = joinPath(state, hostCopyName(programVersion));
  if (auto present = platform::readFile(target); present && *present == *bytes) return target;
  if (Status written = atomicWrite(target, *bytes, kExecutableMode); !written) {
    return fail(written.error());
  }
  return target;
}

/// The host copy the installation is to register: the registered copy (inspectRegistration's
/// rule) when keepsRegisteredCopy says so (and said so to the user), else the running program
/// copied into the state directory. Returns the copy's absolute path.
Result<std::string> installHostExecutable(const Registration& reg,
                                          const InstallSettings& settings) {
  const std::string& programVersion = settings.programVersion;
  KeepFacts facts;
  facts.installerVersion = programVersion;
  if (reg.registered) {
    facts.registeredProgram = *reg.registered;
    facts.registeredVersion = copyVersion(baseName(*reg.registered));
    // Only a copy that came through a feed this installer would have taken may outrank it.
    facts.vouchedFor = copyVouchedFor(reg.stateDirectory, *reg.registered, settings.feedPublicKeys);
  }
  if (keepsRegisteredCopy(facts)) {
    platform::printOut(
        formatMessage(text::kNewerHostKeptFormat, {*facts.registeredVersion, programVersion}) +
        "\n");
    return *reg.registered;
  }
  return writeOwnCopy(reg.stateDirectory, programVersion);
}

/// The record for an installation that registers `program`: every manifest the record or the
/// files show, and those this run's registration writes.
RegistrationRecord recordFor(const Registration& reg, const std::string& program) {
  RegistrationRecord record;
  record.program = program;
  const std::string stateManifest = stateManifestPath(reg.stateDirectory);
  const auto add = [&record, &stateManifest](const std::string& m) {
    if (m == stateManifest) return;
    for (const std::string& listed : record.manifests) {
      if (listed == m) return;
    }
    record.manifests.push_back(m);
  };
  if (reg.record) {
    for (const std::string& m : reg.record->manifests) add(m);
  }
  for (const std::string& m : reg.manifests) add(m);
  for (const std::string& m : registrationManifests()) add(m);
  return record;
}

}  // namespace

bool keepsRegisteredCopy(const KeepFacts& facts) {
  return facts.registeredVersion.has_value() && facts.vouchedFor &&
         versionAbove(*facts.registeredVersion, facts.installerVersion);
}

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
  auto stateDirectory = platform::absolutePath(state.path);
  if (!stateDirectory) return fail(stateDirectory.error());
  const Registration reg = inspectRegistration(*stateDirectory);
  auto executable = installHostExecutable(reg, settings);
  if (!executable) return fail(executable.error());
  // The record first: from here on every mode registers this copy, and finds every manifest
  // this run writes.
  const RegistrationRecord record = recordFor(reg, *executable);
  if (Status recorded = writeRegistrationRecord(*stateDirectory, record); !recorded) {
    return fail(recorded.error());
  }
  const std::string manifestPath = stateManifestPath(*stateDirectory);
  if (Status written = atomicWrite(manifestPath, hostManifest(roots, *executable), kManifestMode);
      !written) {
    return fail(written.error());
  }
  if (Status saved = atomicJSON(configPath, configToJson(*config)); !saved) {
    return fail(saved.error());
  }
  if (Status registered = registerHost(manifestPath); !registered) {
    return fail(registered.error());
  }
  // Manifests this environment does not reach (written under another $XDG_CONFIG_HOME) name
  // the same copy too.
  for (const NamedProgram& named : inspectRegistration(*stateDirectory).named) {
    if (named.program == *executable) continue;
    if (Status st = repointManifest(named.manifest, *executable); !st) return fail(st.error());
  }
  // Copies of other versions (a replaced host's, an earlier installer's) go once no manifest
  // names them; one still running stays for a later run.
  (void)removeUnusedCopies(*stateDirectory);
  replaceLock->reset();

  platform::printOut(std::string(text::kConfiguredPrefix) + " " + folder + "\n");
  // The installer lock is held until the guide's opener has returned.
  return showInstallGuide(folder, prepared->fresh, state.path);
}

Status install(const InstallSettings& settings) {
  return installWith(settings, askInstallDirectory);
}

}  // namespace lumaret

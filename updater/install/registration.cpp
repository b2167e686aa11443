/*
 * Registers the host manifest with browsers and takes it away again, through the registry on
 * Windows and through copied manifest files elsewhere. The public functions pick the side at
 * compile time; each side walks a fixed browser list and stops at the first failure. Nothing is
 * rolled back, so a run can end half done; running it again is possible because registering
 * overwrites and unregistering passes over what is gone.
 */
#include "install/registration.h"

#include "core/path.h"
#include "core/texts.h"
#include "folder/durable.h"
#include "platform/platform.h"

namespace lumaret {
namespace {

constexpr unsigned kDirMode = 0700;
constexpr unsigned kManifestMode = 0600;

Status registrationFailed(std::string_view detail) {
  return fail(formatMessage(text::kRegisterFailedFormat, {detail}));
}

Status registerInRegistry(std::string_view manifestPath) {
  platform::ProcessOptions options;
  options.captureStdout = true;
  options.mergeStderr = true;
  for (std::string_view browser : kRegistryBrowsers) {
    // /ve writes the key's default value, and /f replaces an existing one without a prompt that
    // would wait for an answer.
    auto ran = platform::runProcess(
        "reg.exe",
        {"ADD", registryKey(browser), "/ve", "/t", "REG_SZ", "/d", std::string(manifestPath), "/f"},
        options);
    if (!ran) return registrationFailed("");
    if (ran->exitCode != 0) return registrationFailed(ran->output);
  }
  return ok();
}

/// The NativeMessagingHosts folder of one browser and the manifest copy in it.
struct HostFolder {
  std::string browserFolder;
  std::string hosts;
  std::string manifest;
};

// Computes paths only and touches no disk. Registering, unregistering and listing all use it, so
// they agree on where a copy lies while the config folder stays the same.
HostFolder hostFolder(std::string_view config, const ConfigBrowser& browser) {
  HostFolder out;
  out.browserFolder = joinPath(config, browser.folder);
  out.hosts = joinPath(out.browserFolder, "NativeMessagingHosts");
  out.manifest = joinPath(out.hosts, std::string(kNativeHostName) + ".json");
  return out;
}

bool isDirectory(std::string_view path) {
  auto kind = platform::fileKind(path, /*followLinks=*/true);
  return kind && *kind == platform::FileKind::kDirectory;
}

Status registerInConfigFolders(std::string_view manifestPath) {
  // Read once before any folder is created: an unreadable manifest fails with nothing changed, and
  // each browser gets the same bytes.
  auto manifest = platform::readFile(manifestPath);
  if (!manifest) return registrationFailed(manifest.error().message());
  auto config = browserConfigHome();
  if (!config) return registrationFailed(config.error().message());
  for (const ConfigBrowser& browser : kConfigBrowsers) {
    const HostFolder target = hostFolder(*config, browser);
    if (!browser.always && !isDirectory(target.browserFolder)) continue;
    if (Status made = platform::makeDirs(target.hosts, kDirMode); !made) {
      return registrationFailed(made.error().message());
    }
    if (Status written = atomicWrite(target.manifest, *manifest, kManifestMode); !written) {
      return registrationFailed(written.error().message());
    }
  }
  return ok();
}

Status unregistrationFailed(std::string_view detail) {
  return fail(formatMessage(text::kUnregisterFailedFormat, {detail}));
}

Status unregisterInRegistry(const RegistrationRemoved& removed) {
  platform::ProcessOptions options;
  options.captureStdout = true;
  options.mergeStderr = true;
  for (std::string_view browser : kRegistryBrowsers) {
    const std::string subkey = registrySubkey(browser);
    auto facts = platform::userRegistryKey(subkey);
    if (!facts) return unregistrationFailed(facts.error().message());
    // A missing key skips the tool, whose DELETE would exit non-zero and turn nothing to remove
    // into a failure.
    if (!facts->exists) continue;
    // A key without its default value, as after a run that ended before the tidying, skips the
    // deletion but still reaches the tidying.
    if (facts->defaultValueSet) {
      const std::string key = registryKey(browser);
      auto ran = platform::runProcess("reg.exe", {"DELETE", key, "/ve", "/f"}, options);
      if (!ran) return unregistrationFailed("");
      if (ran->exitCode != 0) return unregistrationFailed(ran->output);
      // Reported before the tidying, so the caller hears of this removal even when that step
      // fails.
      removed(key);
    }
    // Only a key that holds nothing else goes: another program's value or subkey keeps it.
    if (auto tidied = platform::removeEmptyUserRegistryKey(subkey); !tidied) {
      return unregistrationFailed(tidied.error().message());
    }
  }
  return ok();
}

/// Removes `folder` when it exists and is empty; anything else leaves it (tidying only).
void removeIfEmpty(std::string_view folder) {
  auto entries = platform::listDir(folder);
  if (entries && entries->empty()) (void)platform::removePath(folder);
}

Status unregisterInConfigFolders(const RegistrationRemoved& removed) {
  auto config = browserConfigHome();
  if (!config) return unregistrationFailed(config.error().message());
  for (const ConfigBrowser& browser : kConfigBrowsers) {
    const HostFolder target = hostFolder(*config, browser);
    // Looks at the link itself, so a dangling one still counts as present.
    auto kind = platform::fileKind(target.manifest, /*followLinks=*/false);
    if (!kind && !kind.error().isNotFound()) return unregistrationFailed(kind.error().message());
    if (kind) {
      if (Status gone = platform::removePath(target.manifest); !gone) {
        return unregistrationFailed(gone.error().message());
      }
      removed(target.manifest);
    }
    // Also when the copy is gone already: a run ended between removing it and tidying leaves
    // the folders for the next run.
    removeIfEmpty(target.hosts);
    // Comes second because the browser's folder can be empty only once the hosts folder inside it
    // is gone.
    if (browser.always) removeIfEmpty(target.browserFolder);
  }
  return ok();
}

}  // namespace

std::string registrySubkey(std::string_view browser) {
  return "Software\\" + std::string(browser) + "\\NativeMessagingHosts\\" +
         std::string(kNativeHostName);
}

std::string registryKey(std::string_view browser) { return "HKCU\\" + registrySubkey(browser); }

// The folder test matches the one in registerInConfigFolders and must change with it: the
// installer records this list before registerHost writes, so a copy missing here could go
// unrecorded. Without a config folder the list is empty, not an error.
std::vector<std::string> registrationManifests() {
  std::vector<std::string> out;
  if constexpr (kNativePathStyle != PathStyle::kWindows) {
    auto config = browserConfigHome();
    if (!config) return out;
    for (const ConfigBrowser& browser : kConfigBrowsers) {
      const HostFolder target = hostFolder(*config, browser);
      if (browser.always || isDirectory(target.browserFolder)) out.push_back(target.manifest);
    }
  }
  return out;
}

Status registerHost(std::string_view manifestPath) {
  // Outside a template the branch not taken is still compiled, so both sides must build on every
  // platform.
  if constexpr (kNativePathStyle == PathStyle::kWindows) {
    return registerInRegistry(manifestPath);
  } else {
    return registerInConfigFolders(manifestPath);
  }
}

Status unregisterHost(const RegistrationRemoved& removed) {
  if constexpr (kNativePathStyle == PathStyle::kWindows) {
    return unregisterInRegistry(removed);
  } else {
    return unregisterInConfigFolders(removed);
  }
}

}  // namespace lumaret

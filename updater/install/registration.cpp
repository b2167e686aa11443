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
    auto ran = platform::runProcess(
        "reg.exe",
        {"ADD", registryKey(browser), "/ve", "/t", "REG_SZ", "/d", std::string(manifestPath), "/f"},
        options);
    if (!ran) return registrationFailed("");
    if (ran->exitCode != 0) return registrationFailed(ran->output);
  }
  return ok();
}

Result<std::string> configHome() {
  if (std::string xdg = platform::envVar("XDG_CONFIG_HOME"); isAbsolutePath(xdg)) return xdg;
  const std::string home = platform::envVar("HOME");
  if (!isAbsolutePath(home)) return fail("neither XDG_CONFIG_HOME nor HOME names a folder");
  return joinPath(home, ".config");
}

Status registerInConfigFolders(std::string_view manifestPath) {
  auto manifest = platform::readFile(manifestPath);
  if (!manifest) return registrationFailed(manifest.error().message());
  auto config = configHome();
  if (!config) return registrationFailed(config.error().message());
  const std::string fileName = std::string(kNativeHostName) + ".json";
  for (std::string_view browser : kConfigBrowsers) {
    const std::string hosts = joinPath(joinPath(*config, browser), "NativeMessagingHosts");
    if (Status made = platform::makeDirs(hosts, kDirMode); !made) {
      return registrationFailed(made.error().message());
    }
    if (Status written = atomicWrite(joinPath(hosts, fileName), *manifest, kManifestMode);
        !written) {
      return registrationFailed(written.error().message());
    }
  }
  return ok();
}

}  // namespace

std::string registryKey(std::string_view browser) {
  return "HKCU\\Software\\" + std::string(browser) + "\\NativeMessagingHosts\\" +
         std::string(kNativeHostName);
}

Status registerHost(std::string_view manifestPath) {
  if constexpr (kNativePathStyle == PathStyle::kWindows) {
    return registerInRegistry(manifestPath);
  } else {
    return registerInConfigFolders(manifestPath);
  }
}

}  // namespace lumaret

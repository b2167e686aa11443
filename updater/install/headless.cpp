// The headless preparation mode (builds with a state directory override only): prepare the
// folder, compute its ID, render the guide as wizard.html and write a Config of one entry.
#include "core/path.h"
#include "folder/durable.h"
#include "folder/validate.h"
#include "install/entry.h"
#include "install/guide.h"
#include "install/identity.h"
#include "install/prepare.h"
#include "platform/platform.h"

namespace lumaret {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr unsigned kPageMode = 0600;
constexpr std::string_view kWizardName = "wizard.html";
constexpr std::string_view kConfigName = "config.json";
constexpr std::string_view kResultPrefix = "INSTALL_RESULT";

/// The result line's folder and ID.
struct Prepared {
  std::string folder;
  std::string id;
};

Result<Prepared> prepareHeadless(const InstallSettings& settings, std::string_view chosen) {
  auto prepared = prepareInstallation(settings, chosen);  // untrimmed, as given
  if (!prepared) return fail(prepared.error());
  const std::string& folder = prepared->folder;
  auto manifest = validateRoot(folder);
  if (!manifest) return fail(manifest.error());
  auto id = extensionID(folder, manifest->key, kIdentityPlatform);
  if (!id) return fail(id.error());
  auto page = installGuide(folder, prepared->fresh);
  if (!page) return fail(page.error());

  // Written in place, and into a state directory this mode does not create itself.
  const std::string& state = settings.stateDirOverride;
  if (Status written = platform::writeFile(joinPath(state, kWizardName), *page, kPageMode);
      !written) {
    return fail(written.error());
  }
  Config config;
  config.roots.emplace();
  (*config.roots)[*id] = folder;
  if (Status saved = atomicJSON(joinPath(state, kConfigName), configToJson(config)); !saved) {
    return fail(saved.error());
  }
  return Prepared{folder, std::move(*id)};
}

}  // namespace

int runHeadless(const InstallSettings& settings, std::string_view folder) {
  auto prepared = prepareHeadless(settings, folder);
  if (!prepared) {
    platform::printErr(prepared.error().message() + "\n");
    return kExitFailure;
  }
  platform::printOut(std::string(kResultPrefix) + " " + prepared->folder + " " + prepared->id +
                     "\n");
  return kExitOk;
}

}  // namespace lumaret

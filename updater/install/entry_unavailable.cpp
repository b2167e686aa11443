// Stand-in for builds without the installer: both roads fail with a clear message. The
// installer's own sources replace this file.
#include "core/error.h"
#include "install/entry.h"
#include "platform/platform.h"

namespace lumaret {
namespace {
constexpr std::string_view kNotAvailable = "installation is not available in this build";
}  // namespace

Status install(const InstallSettings&) { return fail(kNotAvailable); }

int runHeadless(const InstallSettings&, std::string_view) {
  platform::printErr(std::string(kNotAvailable) + "\n");
  return 1;
}

}  // namespace lumaret

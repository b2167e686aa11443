// Opening a file in the desktop's default program through xdg-open.
#include <string>

#include "platform/platform.h"

namespace lumaret::platform {

Status openDocument(std::string_view path) {
  ProcessOptions options;
  options.captureStdout = false;
  options.discardStderr = true;
  auto result = runProcess("xdg-open", {std::string(path)}, options);
  if (!result) return fail(result.error());
  if (result->exitCode != 0) return fail("exit status " + std::to_string(result->exitCode));
  return ok();
}

}  // namespace lumaret::platform

// Opening a file in the user's default program through the shell's file protocol handler.
#include <string>

#include "platform/platform.h"

namespace lumaret::platform {

Status openDocument(std::string_view path) {
  // No pipes: the viewer that rundll32 starts would inherit them and keep them open.
  ProcessOptions options;
  options.captureStdout = false;
  options.discardStderr = true;
  auto result = runProcess("rundll32.exe", {"url.dll,FileProtocolHandler", std::string(path)},
                           options);
  if (!result) return fail(result.error());
  if (result->exitCode != 0) return fail("exit status " + std::to_string(result->exitCode));
  return ok();
}

}  // namespace lumaret::platform

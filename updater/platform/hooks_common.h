// Test-hook plumbing shared by the POSIX and Windows layers. The variables that steer the
// hooks are documented with mutationPoint in platform.h.
#pragma once

#include <string_view>

#include "core/error.h"

namespace lumaret::platform::detail {

/// Ends the process at once, skipping every handler (defined per platform).
[[noreturn]] void killSelfNow();

/// An injected failure for renamePath and replaceFile in builds with LUMARET_TEST_HOOKS;
/// success otherwise. Called before anything is moved.
Status injectedRenameFailure(std::string_view from, std::string_view to);

/// An injected failure of a directory flush in builds with LUMARET_TEST_HOOKS; success
/// otherwise. `subject` is what the steering variable is matched against (the target of
/// replaceFile, the directory of syncDirectory), `dir` the directory named in the error.
Status injectedSyncDirFailure(std::string_view subject, std::string_view dir);

}  // namespace lumaret::platform::detail

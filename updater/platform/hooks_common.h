// Test-hook plumbing shared by the POSIX and Windows layers. The variables that steer the
// hooks are documented with mutationPoint in platform.h.
#pragma once

#include <string>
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

/// In builds with LUMARET_TEST_HOOKS, called by lockFile between opening the lock file and
/// locking it: with LUMARET_LOCK_GATE=<gate> set it creates "<gate>.opened" and waits until
/// <gate> exists (at most 30 s), so a test can act in that window. Nothing otherwise.
void lockGate();

/// In builds with LUMARET_TEST_HOOKS, LUMARET_KERNEL_RELEASE (a kernel release such as "5.4.0")
/// when set, read at each call; empty otherwise, and always in other builds. The POSIX file
/// batch decides by it, in place of the running kernel's release, how it flushes.
std::string kernelReleaseOverride();

}  // namespace lumaret::platform::detail

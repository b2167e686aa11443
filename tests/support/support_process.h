// Starting a test's own helper programs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace lumaret::testing {

/// platform::runProcess for the programs a test starts to do its work (a child to kill, a
/// registry tool, the release server). Under Wine on a loaded machine, process creation now and
/// then fails with "Internal error" before the child runs at all (the wineserver's doing, not the
/// child's); only that failure is tried again, a few times. Everywhere else, and for every other
/// failure or exit status, the first answer stands.
Result<platform::ProcessResult> runChild(std::string_view program,
                                         const std::vector<std::string>& args,
                                         const platform::ProcessOptions& options = {});

}  // namespace lumaret::testing

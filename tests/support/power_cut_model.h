// The power-cut model shared by the crash tests: after a child was killed right before traced
// step `cutAt`, every file that the run wrote and had not flushed by then loses its data (the
// worst case: it is left empty). Files are followed through the renames of the file or of any
// folder above it; "sync" flushes one file, "sync-tree" every file below its folder.
#pragma once

#include <string>

namespace lumaret::testing {

/// Replays the trace of a child killed at `cutAt` and cuts the power: returns the number of
/// files that lost data. The killed step itself is always traced, so an empty trace means the
/// hooks saw nothing and the cut would check nothing (a test failure).
int cutPower(const std::string& trace, long cutAt);

}  // namespace lumaret::testing

// Reading what the platform layer's test hooks leave behind in a child process: the number of
// mutating steps it passed and the trace of those steps. Shared by the kill and power-cut tests.
#pragma once

#include <string>
#include <vector>

namespace lumaret::testing {

/// The step count that a child wrote at its normal exit. A child that passed no step writes no
/// file: that gives 0. Any other read error, or text that is not a count, is a test failure.
long readHookCount(const std::string& file);

/// One traced step: "<k> <what> <path>[\t<target>]".
struct HookStep {
  long k = 0;
  std::string what, path, target;
};

/// The steps of a trace file, in order. A missing or unreadable file and a malformed line are
/// test failures: a test that reads no trace would otherwise check nothing.
std::vector<HookStep> readHookTrace(const std::string& file);

}  // namespace lumaret::testing

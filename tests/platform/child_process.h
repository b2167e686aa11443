// Starting the platform_child helper that is built beside the test executable.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/path.h"
#include "platform/platform.h"

namespace lumaret::testing {

inline constexpr bool kOnWindows = kNativePathStyle == PathStyle::kWindows;

// Looks beside the running test executable; if that path is unknown, the test is marked failed and
// the result is empty.
inline std::string childPath() {
  auto self = platform::executablePath();
  EXPECT_TRUE(self.has_value());
  if (!self) return {};
  return joinPath(dirName(*self), kOnWindows ? "platform_child.exe" : "platform_child");
}

// A child that can't be started fails the test here and yields -1, so callers need no check of
// their own. EXPECT, because ASSERT can't be used in a function that returns a value.
inline platform::ProcessResult runChild(const std::vector<std::string>& args,
                                        platform::ProcessOptions options = {}) {
  auto r = platform::runProcess(childPath(), args, options);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : platform::ProcessResult{-1, {}};
}

}  // namespace lumaret::testing

/*
 * Turns the text files left by a hooked child process into a count or a list of steps. Both
 * readers rely on parseLong() for strict numbers and report bad input as non-fatal test failures,
 * so a caller still gets a value back: 0, or the steps that could be read.
 */
#include "support/hook_trace.h"

#include <gtest/gtest.h>

#include <charconv>
#include <string_view>

#include "platform/platform.h"

namespace lumaret::testing {
namespace {

// The number must fill the whole text: "12" passes, while "12\n", "12x" and an empty text fail.
bool parseLong(std::string_view text, long& out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end && !text.empty();
}

}  // namespace

long readHookCount(const std::string& file) {
  auto text = platform::readFile(file);
  if (!text) {
    EXPECT_TRUE(text.error().isNotFound()) << text.error().message();
    return 0;
  }
  long count = 0;
  EXPECT_TRUE(parseLong(*text, count)) << "not a step count in " << file << ": " << *text;
  return count;
}

std::vector<HookStep> readHookTrace(const std::string& file) {
  std::vector<HookStep> steps;
  auto text = platform::readFile(file);
  if (!text) {
    ADD_FAILURE() << "no trace: " << text.error().message();
    return steps;
  }
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t a = line.find(' ');
    // Only the first two spaces separate fields, so a path may contain spaces itself. "7 rename /a
    // b\t/c" gives k 7, what "rename", path "/a b" and target "/c".
    const std::size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
    HookStep s;
    if (b == std::string_view::npos || !parseLong(line.substr(0, a), s.k)) {
      ADD_FAILURE() << "malformed trace line in " << file << ": " << line;
      continue;
    }
    s.what = line.substr(a + 1, b - a - 1);
    s.path = line.substr(b + 1);
    if (const std::size_t tab = s.path.find('\t'); tab != std::string::npos) {
      s.target = s.path.substr(tab + 1);
      // Cuts the path at the tab only after the target was copied out of it.
      s.path.resize(tab);
    }
    steps.push_back(std::move(s));
  }
  return steps;
}

}  // namespace lumaret::testing

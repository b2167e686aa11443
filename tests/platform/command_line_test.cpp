// Splitting a Windows command line: the program reads its own this way instead of through the
// shell's library. On Windows (under Wine) every line is also split by CommandLineToArgvW, which
// must agree.
#include "platform/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include "core/text.h"
#endif

namespace lumaret::platform {
namespace {

using Args = std::vector<std::string>;

struct Case {
  std::string line;
  Args args;  // after the program name
};

const Case kCases[] = {
    {"prog", {}},
    {"prog   ", {}},
    {"\"C:\\Program Files\\x.exe\" --install", {"--install"}},
    {"\"C:\\a b\\x.exe\"chrome-extension://id/", {"chrome-extension://id/"}},
    {"C:\\x.exe chrome-extension://abc/ --parent-window=0",
     {"chrome-extension://abc/", "--parent-window=0"}},
    {"x \t a\tb  ", {"a", "b"}},
    {"x \"two words\" \"\" end", {"two words", "", "end"}},
    {"x a\\\\b c\\", {"a\\\\b", "c\\"}},    // backslashes without a quote: literal
    {"x a\\\\\\\"b", {"a\\\"b"}},           // 2n+1 before a quote: n and a quote
    {"x \"a\\\\\" b", {"a\\", "b"}},        // 2n before a quote: n, quote closes
    {"x \"a\"\"b\" c", {"a\"b c"}},         // "" inside quotes: a quote, closes
    {"x a\"\"b", {"ab"}},                   // "" outside: empty quoted part
    {"x \"\"\"a\"\"\" b", {"\"a\"", "b"}},  // runs of three
    {"x \"unterminated text", {"unterminated text"}},
    {"x 中文 \"带 空格\"", {"中文", "带 空格"}},
};

TEST(SplitWindowsCommandLine, FollowsTheSystemRules) {
  for (const Case& c : kCases) EXPECT_EQ(splitWindowsCommandLine(c.line), c.args) << c.line;
}

TEST(SplitWindowsCommandLine, GivesBackWhatQuotingBuilt) {
  const Args args = {
      "plain",      "",      "two words",       "tab\there",         "a\"b",       "\"\"",
      "trailing\\", "x y\\", "back\\\\\"quote", "\\\\server\\share", "中文 路径\\"};
  EXPECT_EQ(splitWindowsCommandLine(buildWindowsCommandLine("C:\\Program Files\\p.exe", args)),
            args);
}

#ifdef _WIN32
TEST(SplitWindowsCommandLine, AgreesWithTheSystem) {
  for (const Case& c : kCases) {
    const std::u16string wide = utf8ToUtf16(c.line);
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(reinterpret_cast<const wchar_t*>(wide.c_str()), &count);
    ASSERT_NE(argv, nullptr) << c.line;
    Args system;
    for (int i = 1; i < count; ++i) {
      system.push_back(utf16ToUtf8(reinterpret_cast<const char16_t*>(argv[i])));
    }
    LocalFree(argv);
    EXPECT_EQ(splitWindowsCommandLine(c.line), system) << c.line;
  }
}
#endif

}  // namespace
}  // namespace lumaret::platform

// Child processes and standard streams, through real children.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "platform/command_line.h"
#include "platform/platform.h"
#include "support/support_tempdir.h"

namespace lumaret::platform {
namespace {

using testing::childPath;
using testing::kOnWindows;
using testing::runChild;

// Arguments that a careless command line would split, merge or reinterpret.
const std::vector<std::string> kNastyArguments = {
    "plain",
    "",
    "two words",
    "tab\there",
    "quote\"inside",
    "\"",
    "\"\"",
    "trailing\\",
    "trailing two\\\\",
    "C:\\Program Files\\x\\",
    "back\\\\\"quote",
    "\\\\server\\share",
    "a\\b c\\\\d",
    "new\nline",
    "ünïcødé 中文 \xF0\x9F\x98\x80",
    "-Command",
    "& del x",
    "%PATH%",
    "$HOME `id` $(id)",
};

std::string echoed(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += std::to_string(a.size()) + ":" + a + "\n";
  return out;
}

TEST(RunProcess, ArgumentsArriveOneByOneUnchanged) {
  std::vector<std::string> args = {"echo-args"};
  args.insert(args.end(), kNastyArguments.begin(), kNastyArguments.end());
  auto r = runChild(args);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, echoed(kNastyArguments));
}

TEST(RunProcess, ExitCodeAndStreams) {
  EXPECT_EQ(runChild({"exit", "7"}).exitCode, 7);
  EXPECT_EQ(runChild({"exit", "0"}).exitCode, 0);

  ProcessOptions merged;
  merged.mergeStderr = true;
  auto err = runChild({"print-err", "错误 text"}, merged);
  EXPECT_EQ(err.output, "错误 text");  // not a console: UTF-8 bytes as they are

  auto dropped = runChild({"print-err", "x"});
  EXPECT_EQ(dropped.output, "");

  ProcessOptions noCapture;
  noCapture.captureStdout = false;
  auto silent = runChild({"echo-args", "a"}, noCapture);
  EXPECT_EQ(silent.exitCode, 0);
  EXPECT_EQ(silent.output, "");
}

TEST(RunProcess, ChildInheritsNoDescriptorOfOurs) {
  if (kOnWindows || !fileKind("/proc/self/fd", true)) GTEST_SKIP() << "no /proc/self/fd";
  testing::TempDir dir;
  auto lock = lockFile(dir.join("held.lock"));
  ASSERT_TRUE(lock);
  auto temp = createTempFile(dir.path(), ".write-");
  ASSERT_TRUE(temp);
  auto r = runChild({"list-dir", "/proc/self/fd"});
  ASSERT_EQ(r.exitCode, 0);
  // Standard input, output and error, plus the descriptor the child lists the folder with.
  EXPECT_EQ(r.output, "0\n1\n2\n3\n");
}

TEST(RunProcess, MissingProgramIsAStartError) {
  auto r = runProcess("lumaret-no-such-program-here", {"x"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("start lumaret-no-such-program-here: "))
      << r.error().message();
}

TEST(RunProcess, TimeLimitEndsAChildThatRunsOnAndSparesOneThatEnds) {
  ProcessOptions limited;
  limited.timeLimit = std::chrono::milliseconds(500);
  auto late = runProcess(childPath(), {"sleep", "120000"}, limited);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "run " + childPath() + ": time limit exceeded");

  limited.timeLimit = std::chrono::milliseconds(60'000);
  auto r = runChild({"sleep", "10"}, limited);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "sleeping");
  limited.captureStdout = false;  // no pipe to watch: the wait alone is limited
  EXPECT_EQ(runChild({"exit", "4"}, limited).exitCode, 4);
}

TEST(StartDetached, TheChildRunsOnItsOwnAfterTheCallReturns) {
  testing::TempDir dir;
  const std::string mark = dir.join("mark");
  ASSERT_TRUE(startDetached(childPath(), {"write-later", "200", mark}));
  // Bounded: the child writes within a fraction of a second once started (Wine: a few).
  for (int i = 0; i < 600 && !fileKind(mark, false); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(dir.read("mark"), "written");
  EXPECT_FALSE(startDetached(dir.join("no such program"), {}));
}

TEST(RunProcess, LargeOutputIsReadWithoutBlocking) {
  // Far more than a pipe buffer holds: the parent must read while the child writes.
  auto r = runChild({"emit", "3000000"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output.size(), 3'000'000u);
}

TEST(Stdio, WritesToAReaderThatWentAwayFailWithoutEndingTheProcess) {
  if (kOnWindows) GTEST_SKIP() << "a broken pipe ends no Windows process";
  // The child's standard output is a pipe whose reader (head) leaves after one byte.
  ProcessOptions merged;
  merged.mergeStderr = true;
  auto r = runProcess(
      "sh",
      {"-c", "(\"$0\" write-until-error; echo \" rc=$?\" >&2) | head -c 1 >/dev/null", childPath()},
      merged);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->output, "write failed rc=0\n");
}

// Windows command-line parsing (CommandLineToArgvW rules for arguments after the first), used
// to check the quoting on every platform.
std::vector<std::string> parseWindowsArguments(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  // The program name: up to the next space, or quoted without escapes.
  if (i < line.size() && line[i] == '"') {
    i = line.find('"', 1);
    i = i == std::string_view::npos ? line.size() : i + 1;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
  }
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') ++slashes, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          arg += '"';
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(slashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    out.push_back(arg);
  }
  return out;
}

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsQuotingAndRoundTrips) {
  struct Case {
    std::string arg, quoted;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a\"b", "\"a\\\"b\""},
      {"trailing\\", "trailing\\"},  // no quotes needed: backslashes stay single
      {"trail space\\", "\"trail space\\\\\""},
      {"x\\\"y", "\"x\\\\\\\"y\""},
      {"C:\\dir\\file", "C:\\dir\\file"},
  };
  for (const Case& c : cases) EXPECT_EQ(quoteWindowsArgument(c.arg), c.quoted) << c.arg;

  std::string line = buildWindowsCommandLine("C:\\Program Files\\reg.exe", kNastyArguments);
  EXPECT_TRUE(line.starts_with("\"C:\\Program Files\\reg.exe\" plain \"\" \"two words\"")) << line;
  EXPECT_EQ(parseWindowsArguments(line), kNastyArguments);
}

}  // namespace
}  // namespace lumaret::platform

// The fault-injection hooks of test builds: a crash at every mutation point of atomicWrite
// leaves the target either old or new, and an injected rename failure rolls back cleanly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "child_process.h"
#include "folder/durable.h"
#include "platform/platform.h"
#include "support/support_env.h"
#include "support/support_tempdir.h"

namespace lumaret {
namespace {

using testing::runChild;
using testing::ScopedEnv;
using testing::TempDir;

#ifdef LUMARET_TEST_HOOKS
// A constant instead of an #ifdef around the tests keeps them compiling in both kinds of build;
// without the hooks they report a skip at run time.
constexpr bool kHooks = true;
#else
constexpr bool kHooks = false;
#endif

// One uninterrupted child run counts the mutation points, then a fresh child is killed at each of
// them in turn, so a step added to atomicWrite is covered without changing the loop.
TEST(TestHooks, CrashAtEveryPointOfAtomicWriteLeavesOldOrNewContent) {
  if (!kHooks) GTEST_SKIP() << "built without LUMARET_TEST_HOOKS";
  TempDir dir;
  std::string target = dir.write("state/config.json", "old");
  std::string countFile = dir.join("count");
  long points = 0;
  {
    ScopedEnv count("LUMARET_CRASH_COUNT_FILE", countFile);
    auto r = runChild({"atomic-write", target, "new"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // strtol gives 0 for an empty or non-numeric file; the minimum checked below then fails the
    // test, where the loop would otherwise run zero times and pass.
    points = std::strtol(dir.read("count").c_str(), nullptr, 10);
  }
  // create, chmod, write, sync, replace and, on POSIX, sync-dir
  ASSERT_GE(points, testing::kOnWindows ? 5 : 6);
  // A POSIX child ended by signal 9 is expected as 128 + 9 = 137, the shell convention; on Windows
  // the plain 9 is expected.
  const int killed = testing::kOnWindows ? 9 : 128 + 9;
  for (long k = 1; k <= points; ++k) {
    // Earlier rounds may have left "new" behind, which would hide what this round did to the old
    // content.
    ASSERT_TRUE(platform::writeFile(target, "old", 0600));
    ScopedEnv crash("LUMARET_CRASH_AT", std::to_string(k));
    auto r = runChild({"atomic-write", target, "new"});
    // A child that got past point k unharmed would exit with 0, so this also shows that the crash
    // took place.
    EXPECT_EQ(r.exitCode, killed) << "point " << k;
    std::string now = dir.read("state/config.json");
    EXPECT_TRUE(now == "old" || now == "new") << "point " << k << ": " << now;
  }
}

TEST(TestHooks, InjectedRenameFailureLeavesTargetAndNoTemporary) {
  if (!kHooks) GTEST_SKIP() << "built without LUMARET_TEST_HOOKS";
  TempDir dir;
  std::string target = dir.write("journal.json", "old");
  {
    ScopedEnv fail("LUMARET_FAIL_RENAME_MATCHING", "journal.json");
    auto st = atomicWrite(target, "new", 0600);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("injected failure"), std::string::npos);
    // Only the first matching move fails.
    EXPECT_TRUE(atomicWrite(target, "newer", 0600));
  }
  {
    ScopedEnv fail("LUMARET_FAIL_RENAME_MATCHING", "journal.json");
    // The matching moves in this block are, in order, the first atomicWrite, the renamePath and
    // the last atomicWrite, so the second is the renamePath.
    ScopedEnv nth("LUMARET_FAIL_RENAME_NTH", "2");
    EXPECT_TRUE(atomicWrite(target, "one", 0600));
    EXPECT_FALSE(platform::renamePath(target, dir.join("elsewhere/journal.json")));
    EXPECT_TRUE(atomicWrite(target, "three", 0600));
  }
  EXPECT_EQ(dir.read("journal.json"), "three");
  auto entries = platform::listDir(dir.path());
  ASSERT_TRUE(entries);
  // A temporary left by any of the writes, failed or not, would be a second entry.
  EXPECT_EQ(entries->size(), 1u);
}

TEST(TestHooks, AFlushThatFailsAfterTheMoveSaysTheTargetWasReplaced) {
  if (!kHooks) GTEST_SKIP() << "built without LUMARET_TEST_HOOKS";
  TempDir dir;
  std::string target = dir.write("config.json", "old");
  {
    ScopedEnv fail("LUMARET_FAIL_SYNC_DIR_MATCHING", "config.json");
    auto st = atomicWrite(target, "new", 0600);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().isUnconfirmed()) << st.error().message();
    EXPECT_NE(st.error().message().find("injected failure"), std::string::npos);
  }
  EXPECT_EQ(dir.read("config.json"), "new");
  auto entries = platform::listDir(dir.path());
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 1u);
  // A failure before the move is no such case: the target keeps its content.
  ScopedEnv fail("LUMARET_FAIL_RENAME_MATCHING", "config.json");
  auto st = atomicWrite(target, "newer", 0600);
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().isUnconfirmed());
  EXPECT_EQ(dir.read("config.json"), "new");
}

TEST(TestHooks, TraceNamesEachStep) {
  if (!kHooks) GTEST_SKIP() << "built without LUMARET_TEST_HOOKS";
  TempDir dir;
  std::string trace = dir.join("trace.txt");
  {
    ScopedEnv t("LUMARET_MUTATION_TRACE", trace);
    ASSERT_TRUE(atomicWrite(dir.join("f"), "x", 0600));
  }
  std::string text = dir.read("trace.txt");
  // The surrounding spaces matter: " sync " does not match " sync-dir ". Only presence is checked,
  // not order.
  for (const char* step : {" create ", " chmod ", " write ", " sync ", " replace "}) {
    EXPECT_NE(text.find(step), std::string::npos) << step << " in\n" << text;
  }
  // Comparing two booleans checks both ways: the step must appear on POSIX and must be absent on
  // Windows.
  EXPECT_EQ(text.find(" sync-dir ") != std::string::npos, !testing::kOnWindows) << text;
  // A move names its source and its target, so a reader can follow the file.
  std::string moved = dir.join("f");
  // The tab and the newline pin the path as the last field of its line, so a longer path that
  // merely starts with it does not match.
  moved.insert(0, 1, '\t');
  moved += '\n';
  EXPECT_NE(text.find(moved), std::string::npos) << text;
}

}  // namespace
}  // namespace lumaret

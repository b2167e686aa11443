// Exclusive lock files: within one process and against a real second process.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "child_process.h"
#include "folder/durable.h"
#include "platform/platform.h"
#include "support/support_tempdir.h"

namespace lumaret {
namespace {

using testing::runChild;
using testing::TempDir;

constexpr int kChildBusy = 3;

TEST(LockFile, SecondLockInTheSameProcessFailsAtOnce) {
  TempDir dir;
  std::string path = dir.join("install.lock");
  auto first = lockFile(path);
  ASSERT_TRUE(first) << first.error().message();
  auto second = lockFile(path);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(SysKind::kBusy)) << second.error().message();
  (*first)->unlock();
  (*first)->unlock();  // idempotent
  auto third = lockFile(path);
  EXPECT_TRUE(third);
  EXPECT_EQ(*platform::fileKind(path, false), platform::FileKind::kRegular);
}

TEST(LockFile, AnotherProcessIsRefusedWhileHeldAndAdmittedAfterRelease) {
  TempDir dir;
  std::string path = dir.join("folder.lock");
  {
    auto held = lockFile(path);
    ASSERT_TRUE(held);
    auto child = runChild({"lock", path});
    EXPECT_EQ(child.exitCode, kChildBusy) << child.output;
    EXPECT_NE(child.output.find(path), std::string::npos) << child.output;
  }  // released by the destructor
  auto child = runChild({"lock", path});
  EXPECT_EQ(child.exitCode, 0) << child.output;
  EXPECT_EQ(child.output, "locked");
}

TEST(LockFile, EndOfTheHoldingProcessReleasesTheLock) {
  TempDir dir;
  std::string path = dir.join("folder.lock");
  auto child = runChild({"lock-and-exit", path});
  ASSERT_EQ(child.exitCode, 0) << child.output;
  auto lock = lockFile(path);
  EXPECT_TRUE(lock) << lock.error().message();
  EXPECT_EQ(*platform::fileKind(path, false), platform::FileKind::kRegular);  // the file stays
}

#ifdef LUMARET_TEST_HOOKS
constexpr bool kHooks = true;
#else
constexpr bool kHooks = false;
#endif

// The uninstaller removes a lock file while holding it. A process that opened the file just
// before must not end up holding a lock on a file that is no longer under the name while another
// process holds the one now under the name. The child pauses between its open and its lock (a
// test hook); in that window this process takes the file away from the name (removes it, or
// renames it away: Wine reopens a removed file whose handles are still open as the same file,
// so only the rename shows the check on Windows), releases it, and locks the new file under the
// name. Then the child must find the lock held.
TEST(LockFile, ANameTakenAwayBetweenOpenAndLockNeverGivesTwoHolders) {
  if (!kHooks) GTEST_SKIP() << "built without LUMARET_TEST_HOOKS";
  struct Case {
    const char* name;
    Status (*takeAway)(const std::string& path);
  };
  const Case cases[] = {
      {"removed", [](const std::string& path) { return platform::removePath(path); }},
      {"renamed away",
       [](const std::string& path) { return platform::renamePath(path, path + ".old"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.join("folder.lock");
    const std::string gate = dir.join("gate");
    auto first = lockFile(path);
    ASSERT_TRUE(first) << first.error().message();

    platform::ProcessResult child;
    std::thread waiter([&] { child = runChild({"lock-gated", path, gate}); });
    bool opened = false;
    for (int i = 0; i < 2000 && !opened; ++i) {
      opened = platform::fileKind(gate + ".opened", false).has_value();
      if (!opened) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Nothing may end the test while the child waits at the gate: the gate opens in every case.
    Status takenAway = opened ? c.takeAway(path) : ok();
    (*first)->unlock();
    auto second = lockFile(path);
    const Status released = platform::writeFile(gate, "", 0600);
    waiter.join();
    ASSERT_TRUE(released);
    ASSERT_TRUE(opened) << "the child never reached its lock: " << child.output;
    ASSERT_TRUE(takenAway) << takenAway.error().message();
    if (!second) {
      // Windows keeps the name of a removed file that is still open; while the child has it
      // open, nobody can open it, so this process cannot be the second holder.
      EXPECT_TRUE(testing::kOnWindows && std::string_view(c.name) == "removed")
          << second.error().message();
      EXPECT_EQ(child.exitCode, 0) << child.output;
      continue;
    }
    EXPECT_EQ(child.exitCode, kChildBusy) << child.output;
  }
}

TEST(LockFile, MissingFolderIsAnOpenError) {
  TempDir dir;
  auto lock = lockFile(dir.join("missing/x.lock"));
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().isNotFound());
}

}  // namespace
}  // namespace lumaret

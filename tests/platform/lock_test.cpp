// Exclusive lock files: within one process and against a real second process.
#include <gtest/gtest.h>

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

TEST(LockFile, MissingFolderIsAnOpenError) {
  TempDir dir;
  auto lock = lockFile(dir.join("missing/x.lock"));
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().isNotFound());
}

}  // namespace
}  // namespace lumaret

// How a batch of new files reaches stable storage on POSIX: one flush of the file system where
// that reports write-back errors (Linux 5.8 on), else a flush of every file and folder.
#include <gtest/gtest.h>

#include <string>

#include "child_process.h"
#include "platform/platform.h"
#include "support/support_env.h"
#include "support/support_tempdir.h"

namespace lumaret {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

#ifdef LUMARET_TEST_HOOKS
// A constant, not an #ifdef around the test, so that the body below compiles in both builds and
// the choice to skip is made at run time.
constexpr bool kHooks = true;
#else
constexpr bool kHooks = false;
#endif

TEST(FileBatch, OlderKernelsFlushEveryFileAndFolder) {
  if (!kHooks) GTEST_SKIP() << "built without LUMARET_TEST_HOOKS";
  if (testing::kOnWindows) GTEST_SKIP() << "Windows flushes every file in any case";
  // The releases must be compared as numbers: "5.10.0-28-amd64" counts as newer than 5.8, though
  // as text "10" sorts before "8". A release with no minor number ("5") or no number at all
  // ("x.y") falls back to flushing each file.
  const struct {
    const char* release;
    bool wholeFileSystem;
  } cases[] = {
      {"5.8.0", true},   {"5.10.0-28-amd64", true},  {"6.1.0", true}, {"10.0", true},
      {"5.7.19", false}, {"4.19.0-25-amd64", false}, {"3.10", false}, {"5", false},
      {"x.y", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string trace = dir.join("trace");
    const std::string root = dir.join("tree");
    ASSERT_TRUE(platform::makeDirs(joinPath(root, "sub"), 0700));
    {
      // Both variables have to be set before startFileBatch and stay set through sync(); the inner
      // block ends them before the trace is read.
      ScopedEnv kernel("LUMARET_KERNEL_RELEASE", c.release);
      ScopedEnv traced("LUMARET_MUTATION_TRACE", trace);
      auto batch = platform::startFileBatch(root);
      ASSERT_TRUE(batch) << batch.error().message();
      ASSERT_TRUE((*batch)->writeFile(joinPath(root, "a"), "a", 0600));
      ASSERT_TRUE((*batch)->writeFile(joinPath(root, "sub/b"), "b", 0600));
      ASSERT_TRUE((*batch)->sync());
    }
    const std::string log = dir.read("trace");
    // The leading space and the closing line feed make each match exact: " sync " can't match a
    // "sync-dir" entry, and the entry for the root can't be satisfied by the one for its "sub"
    // folder.
    const bool tree = log.find(" sync-tree " + root + "\n") != std::string::npos;
    const bool files = log.find(" sync " + joinPath(root, "a") + "\n") != std::string::npos &&
                       log.find(" sync " + joinPath(root, "sub/b") + "\n") != std::string::npos &&
                       log.find(" sync-dir " + joinPath(root, "sub") + "\n") != std::string::npos &&
                       log.find(" sync-dir " + root + "\n") != std::string::npos;
    EXPECT_EQ(tree, c.wholeFileSystem) << c.release << "\n" << log;
    EXPECT_EQ(files, !c.wholeFileSystem) << c.release << "\n" << log;
  }
}

}  // namespace
}  // namespace lumaret

// Storing and opening the guide page: the file, the printed line and the opener's outcome.
// On Linux the opener is xdg-open, replaced here by a recording script found first in PATH.
// Under Wine, rundll32.exe is real; its browser is a recording script that the ctest wrapper
// installs, and the test runs only when the wrapper says where the record goes.
#include <gtest/gtest.h>

#include <string>

#include "core/path.h"
#include "core/texts.h"
#include "install/guide.h"
#include "install/open_record.h"
#include "platform/platform.h"
#include "support/support_env.h"
#include "support/support_tempdir.h"

namespace lumaret {
namespace {

constexpr bool kWindows = kNativePathStyle == PathStyle::kWindows;

/// Installs a recording xdg-open that appends its arguments to `record` and exits with
/// `status`.
std::string fakeOpener(const testing::TempDir& dir, int status) {
  const std::string bin = dir.mkdir("bin");
  const std::string record = dir.join("opened.txt");
  EXPECT_TRUE(platform::writeFile(
      joinPath(bin, "xdg-open"),
      "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + record + "'\nexit " + std::to_string(status) + "\n",
      0700));
  return record;
}

TEST(ShowInstallGuide, WritesThePagePrintsItsPathAndOpensIt) {
  testing::TempDir dir;
  std::string record;
  std::unique_ptr<testing::ScopedEnv> path;
  if (kWindows) {
    record = platform::envVar("LUMARET_TEST_OPEN_RECORD");
    if (record.empty()) GTEST_SKIP() << "needs the recording browser of the Wine wrapper";
    (void)platform::removePath(record);
  } else {
    record = fakeOpener(dir, 0);
    path = std::make_unique<testing::ScopedEnv>("PATH",
                                                dir.join("bin") + ":" + platform::envVar("PATH"));
  }
  const std::string state = dir.mkdir("state dir 状态");
  const std::string folder = dir.join("a & b/Lumaret");

  ::testing::internal::CaptureStdout();
  Status shown = showInstallGuide(folder, true, state);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(shown) << shown.error().message();

  const std::string page = joinPath(state, guidePageName(folder));
  EXPECT_EQ(out, std::string(text::kGuidePrefix) + " " + page + "\n");
  auto expected = installGuide(folder, true);
  ASSERT_TRUE(expected);
  EXPECT_EQ(dir.read(joinPath(baseName(state), guidePageName(folder))), *expected);
  auto listing = platform::listDir(state);
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->size(), 1u);  // no temporary file left beside it

  // Linux gets the path; Wine's browser gets a file URL of it.
  const std::string opened = testing::waitForOpenRecord(record);
  EXPECT_NE(opened.find(kWindows ? testing::pageNameDigits(guidePageName(folder)) : page),
            std::string::npos)
      << opened;

  // The same folder again: the page is replaced, not added.
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(showInstallGuide(folder, false, state));
  ::testing::internal::GetCapturedStdout();
  auto again = installGuide(folder, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(platform::readFile(page).value(), *again);
  EXPECT_EQ(platform::listDir(state)->size(), 1u);
}

TEST(ShowInstallGuide, OpenerFailureComesAfterThePageWasWritten) {
  if (kWindows) GTEST_SKIP() << "rundll32.exe always ends with status 0 here";
  testing::TempDir dir;
  fakeOpener(dir, 3);
  testing::ScopedEnv path("PATH", dir.join("bin") + ":" + platform::envVar("PATH"));
  const std::string state = dir.mkdir("state");

  ::testing::internal::CaptureStdout();
  Status shown = showInstallGuide("/x/Lumaret", true, state);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().message(), "exit status 3");
  EXPECT_NE(out.find(text::kGuidePrefix), std::string::npos);
  EXPECT_TRUE(dir.exists(joinPath("state", guidePageName("/x/Lumaret"))));
}

TEST(ShowInstallGuide, UnwritableStateDirectoryPrintsNothing) {
  testing::TempDir dir;
  ::testing::internal::CaptureStdout();
  Status shown = showInstallGuide("/x/Lumaret", true, dir.join("missing"));
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(shown);
  EXPECT_TRUE(shown.error().isNotFound()) << shown.error().message();
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace lumaret

// Install target preparation on real folders, with the release host replaced by a stand-in.
#include "install/prepare.h"

#include <gtest/gtest.h>

#include <string>

#include "core/path.h"
#include "core/texts.h"
#include "folder/durable.h"
#include "folder/validate.h"
#include "install/release_stand_in.h"
#include "platform/platform.h"
#include "support/folder_fixture.h"
#include "support/support_links.h"
#include "support/support_tempdir.h"

namespace lumaret {
namespace {

using testing::ReleaseStandIn;

constexpr bool kWindows = kNativePathStyle == PathStyle::kWindows;
// A refusal may append the validation cause to this text, so tests compare it either as a prefix
// or joined with the expected cause.
const std::string kTargetExistsPrefix =
    "目标文件夹已存在，未覆盖其中的文件。请选择其他安装位置，或正确的原插件文件夹：";

class Prepare : public ::testing::Test {
 protected:
  struct Outcome {
    Result<PreparedFolder> result;
    std::string out;
  };

  // Capture surrounds only the call under test. The result is stored first and the captured text
  // is collected afterwards, so each run ends its own capture and a test can call this repeatedly.
  Outcome run(std::string_view chosen, const ReleaseStandIn& release) {
    ::testing::internal::CaptureStdout();
    auto result = prepareInstallation(release.settings(state()), chosen);
    return {std::move(result), ::testing::internal::GetCapturedStdout()};
  }

  // Gives the path without creating the directory. That lets the adoption test detect a run that
  // creates it, and means a test needing it beforehand must make it.
  std::string state() const { return dir.join("state"); }

  /// Names directly inside `folder`.
  std::vector<std::string> names(const std::string& folder) {
    std::vector<std::string> out;
    auto entries = platform::listDir(folder);
    // A listing failure is recorded but does not stop the test; the empty vector returned then
    // could otherwise pass for an empty folder.
    EXPECT_TRUE(entries) << entries.error().message();
    if (entries) {
      for (const auto& e : *entries) out.push_back(e.name);
    }
    return out;
  }

  testing::TempDir dir;
};

// The complete output of a run that gets as far as installing. Runs that fail earlier print only
// the leading lines of it.
const std::string kAllProgress = std::string(text::kProgressFeed) + "\n" +
                                 std::string(text::kProgressDownload) + "\n" +
                                 std::string(text::kProgressInstall) + "\n";

TEST_F(Prepare, BuildsAFreshFolderFromTheRelease) {
  ReleaseStandIn release;
  const std::string chosen = dir.mkdir("chosen");
  auto [result, out] = run(chosen, release);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->folder, joinPath(chosen, "Lumaret"));
  EXPECT_TRUE(result->fresh);
  EXPECT_EQ(out, kAllProgress);

  auto manifest = validateRoot(result->folder);
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(revision(result->folder).value(), 7);
  // Nothing else in the chosen folder: the temporary folder went with the rename.
  EXPECT_EQ(names(chosen), std::vector<std::string>{"Lumaret"});
  // The feed with its cap, then the package with the Release's size as the cap.
  ASSERT_EQ(release.requests.size(), 2u);
  EXPECT_EQ(release.requests[0].url, feedURL(testing::kStandInHost));
  // 1'048'576 is 1024 * 1024 bytes, so the feed cap is 1 MiB.
  EXPECT_EQ(release.requests[0].max, 1'048'576);
  EXPECT_EQ(release.requests[1].url, testing::kStandInPackageUrl);
  EXPECT_EQ(release.requests[1].max, static_cast<std::int64_t>(release.package.size()));
  // The folder lock is released and its file stays.
  const std::string lockPath = folderLockPath(state(), result->folder);
  // Checked before lockFile below, which can create the file itself and would then hide that it
  // had been missing.
  EXPECT_TRUE(platform::fileKind(lockPath, false));
  EXPECT_TRUE(lockFile(lockPath));
}

TEST_F(Prepare, AdoptsAValidFolderWithoutWritingOrLocking) {
  ReleaseStandIn release;
  const std::string chosen = dir.mkdir("chosen");
  const std::string inside = dir.mkdir("chosen/Lumaret");
  testing::writeExtensionFolder(chosen, "1.2.0", 3, "a");  // the chosen folder itself
  // Both the chosen folder and its "Lumaret" subfolder are valid here. The first expected pair
  // shows that the chosen folder wins; the second shows the subfolder being used when the chosen
  // folder is not an extension.
  testing::writeExtensionFolder(inside, "1.2.0", 0, "b");  // revision 0 is accepted too
  dir.mkdir("other");
  testing::writeExtensionFolder(dir.join("other/Lumaret"), "1.2.0", 0, "c");

  for (const auto& [chosenFolder, expected] :
       {std::pair{chosen, chosen}, std::pair{dir.join("other"), dir.join("other/Lumaret")}}) {
    // Covers the whole temporary directory, including the place where the state directory would
    // appear.
    const auto before = testing::snapshotTree(dir.path());
    auto [result, out] = run(chosenFolder, release);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->folder, expected);
    EXPECT_FALSE(result->fresh);
    EXPECT_EQ(out, "");
    EXPECT_EQ(testing::snapshotTree(dir.path()), before);  // not even the state directory
  }
  EXPECT_TRUE(release.requests.empty());
}

TEST_F(Prepare, RefusesWhatItCannotAdopt) {
  ReleaseStandIn release;
  struct Case {
    std::string name;
    // Receives the full path, while dir.write and dir.mkdir take paths relative to the temporary
    // directory. The cases therefore rebuild theirs with baseName, for example "case0/Lumaret".
    std::function<void(const std::string& chosen)> setUp;
    std::string messagePrefix;
  };
  const Case cases[] = {
      {"Lumaret is a file",
       [&](const std::string& c) { dir.write(joinPath(baseName(c), "Lumaret"), "x"); },
       kTargetExistsPrefix},
      {"Lumaret is an empty folder",
       [&](const std::string& c) { dir.mkdir(joinPath(baseName(c), "Lumaret")); },
       kTargetExistsPrefix},
      {"chosen folder has a foreign manifest.json",
       [&](const std::string& c) { dir.write(joinPath(baseName(c), "manifest.json"), "{}"); },
       kTargetExistsPrefix + std::string(text::kNotOfflineEdition)},
      {"no revision file",
       [&](const std::string& c) {
         // Starts from a complete extension folder and removes one file, so the missing revision
         // is the only difference from an adoptable folder.
         testing::writeExtensionFolder(c, "1.0.0", 1, "x");
         ASSERT_TRUE(platform::removePath(joinPath(c, "src/update/revision.json")));
       },
       std::string(text::kOldEditionNoHelper)},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string chosen = dir.mkdir("case" + std::to_string(n++));
    c.setUp(chosen);
    // Taken after setUp, so the comparison covers only what the run changed.
    const auto before = testing::snapshotTree(chosen);
    auto [result, out] = run(chosen, release);
    ASSERT_FALSE(result) << c.name;
    // rfind with position 0 can match only at the start, so a result of 0 means the message begins
    // with the prefix.
    EXPECT_EQ(result.error().message().rfind(c.messagePrefix, 0), 0u)
        << c.name << ": " << result.error().message();
    EXPECT_EQ(testing::snapshotTree(chosen), before) << c.name;
    EXPECT_EQ(out, "") << c.name;
  }
  EXPECT_TRUE(release.requests.empty());
}

TEST_F(Prepare, ValidationCauseIsKeptInTheAdoptRefusal) {
  ReleaseStandIn release;
  const std::string chosen = dir.mkdir("chosen");
  dir.write("chosen/manifest.json", "{}");
  auto [result, out] = run(chosen, release);
  ASSERT_FALSE(result);
  // Must stop the test on null, since the next line dereferences the cause.
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_EQ(result.error().cause()->message(), text::kNotOfflineEdition);
}

TEST_F(Prepare, ChosenPathMustBeAnExistingFolder) {
  ReleaseStandIn release;
  dir.write("file", "x");
  auto [notDir, out1] = run(dir.join("file"), release);
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().message(), text::kChooseValidFolder);

  // A missing path fails in the resolution, with the system's own error.
  auto [missing, out2] = run(dir.join("missing"), release);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message(), text::kChooseValidFolder);
  EXPECT_TRUE(missing.error().isNotFound()) << missing.error().message();
}

// On Windows the file system finds "lumaret" under the name "Lumaret", and validation refuses
// it because that is not how the folder is spelled on disk. POSIX file systems here are case
// sensitive: "lumaret" is another folder, so a fresh "Lumaret" is built beside it.
TEST_F(Prepare, FolderStoredAsLowerCaseLumaret) {
  ReleaseStandIn release;
  const std::string chosen = dir.mkdir("chosen");
  testing::writeExtensionFolder(dir.join("chosen/lumaret"), "1.2.0", 3, "a");
  const auto before = testing::snapshotTree(dir.join("chosen/lumaret"));
  auto [result, out] = run(chosen, release);
  if (kWindows) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), kTargetExistsPrefix + std::string(text::kFolderIsLink));
  } else {
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->folder, joinPath(chosen, "Lumaret"));
    EXPECT_TRUE(result->fresh);
  }
  EXPECT_EQ(testing::snapshotTree(dir.join("chosen/lumaret")), before);
}

TEST_F(Prepare, ChosenPathThroughALinkResolvesToItsDestination) {
  ReleaseStandIn release;
  const std::string real = dir.mkdir("real");
  // Where the link cannot be created, the test ends here without checking anything.
  if (!testing::makeSymlink(real, dir.join("link"), /*directory=*/true)) return;
  // The trailing "." makes the path need normalising as well as link resolution.
  auto [result, out] = run(joinPath(dir.join("link"), "."), release);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->folder, joinPath(real, "Lumaret"));
  EXPECT_TRUE(result->fresh);
}

TEST_F(Prepare, HeldFolderLockRefusesTheBuild) {
  ReleaseStandIn release;
  const std::string chosen = dir.mkdir("chosen");
  // Nothing has run yet to create the state directory, and the lock file needs it to exist.
  ASSERT_TRUE(platform::makeDirs(state(), 0700));
  // The lock belongs to the target "Lumaret" path, not the chosen folder, and stays held until the
  // test ends. The empty output and request list below show that it is tried before the feed is
  // fetched.
  auto held = lockFile(folderLockPath(state(), joinPath(chosen, "Lumaret")));
  ASSERT_TRUE(held);
  auto [result, out] = run(chosen, release);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), text::kFolderInstallBusy);
  EXPECT_TRUE(names(chosen).empty());
  EXPECT_TRUE(release.requests.empty());
  EXPECT_EQ(out, "");
}

TEST_F(Prepare, FailedBuildsLeaveNothingBehind) {
  struct Case {
    std::string name;
    std::function<void(ReleaseStandIn&, const std::string& chosen)> setUp;
    std::string message;  ///< empty: any message
    std::string out;
    std::vector<std::string> listing;  ///< the chosen folder afterwards: what the case put there
  };
  testing::PackageSpec noNative;
  noNative.permissions = std::vector<std::string>{"NativeMessaging", "storage"};
  // Ordered by how far the build gets. The first case serves an empty feed body, and the second
  // flips one bit of the package without rebuilding the feed, so the size still matches but the
  // digest does not.
  const Case cases[] = {
      {"feed unreachable", [](ReleaseStandIn& r, const std::string&) { r.feed.clear(); }, "",
       std::string(text::kProgressFeed) + "\n"},
      {"package digest differs",
       [](ReleaseStandIn& r, const std::string&) { r.package.back() ^= 1; },
       std::string(text::kPackageDigest),
       std::string(text::kProgressFeed) + "\n" + std::string(text::kProgressDownload) + "\n"},
      {"permission only in another letter case",
       [&](ReleaseStandIn& r, const std::string&) {
         // setPackage also signs a matching feed, so the digest check passes and the permission
         // check is reached.
         r.setPackage(testing::buildPackage(noNative), noNative);
       },
       std::string(text::kNoNativeMessaging),
       std::string(text::kProgressFeed) + "\n" + std::string(text::kProgressDownload) + "\n"},
      {"target appears during the download",
       [&](ReleaseStandIn& r, const std::string& chosen) {
         // The hook runs while the package is being requested, after the target was found absent,
         // so only a later check can notice the new folder.
         r.beforeServing = [&r, chosen](std::string_view url) {
           if (url == testing::kStandInPackageUrl) {
             EXPECT_TRUE(platform::makeDir(joinPath(chosen, "Lumaret"), 0700));
           }
           (void)r;
         };
       },
       std::string(text::kTargetChanged),
       kAllProgress,
       {"Lumaret"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    ReleaseStandIn release;
    const std::string chosen = dir.mkdir("case" + std::to_string(n++));
    c.setUp(release, chosen);
    auto [result, out] = run(chosen, release);
    ASSERT_FALSE(result) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().message(), c.message) << c.name;
    }
    EXPECT_EQ(out, c.out) << c.name;
    // No temporary folder and no new folder: only what the case itself put there.
    EXPECT_EQ(names(chosen), c.listing) << c.name;
    // The lock was released.
    EXPECT_TRUE(lockFile(folderLockPath(state(), joinPath(chosen, "Lumaret")))) << c.name;
  }
}

}  // namespace
}  // namespace lumaret

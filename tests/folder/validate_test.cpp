// Extension-folder validation on real folders: path forms, canonical form, manifest rules, the
// tree walk over the managed entries, and the revision file.
#include "folder/validate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/path.h"
#include "core/texts.h"
#include "platform/platform.h"
#include "support/folder_fixture.h"
#include "support/support_links.h"
#include "support/support_tempdir.h"

namespace lumaret {
namespace {

using testing::linksVisible;
using testing::makeSymlink;
using testing::removeLinkedTreeUnderWine;
using testing::TempDir;
using testing::writeExtensionFolder;

// Both branches on this constant are compiled on every platform, so an edit to the Windows cases
// has to build elsewhere too.
constexpr bool kWindows = kNativePathStyle == PathStyle::kWindows;

// Gives the whole message for one path, so a test pins which entry was refused as well as the
// refusal itself.
std::string linkError(const std::string& path) {
  return formatMessage(text::kLinkOrSpecialFormat, {path});
}

// Folds success into "<ok>", so one EXPECT_EQ covers both outcomes and an unexpected success shows
// up as a plain mismatch instead of a read of an error that is not there.
std::string errorOf(const Result<Manifest>& r) { return r ? "<ok>" : r.error().message(); }

// Links to folders are used wherever the case allows: under Wine a Unix link to a file looks
// like the file itself.
class ValidateRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = tmp_.mkdir("Lumaret");
    // The folder is valid as it stands, at version 2.4.0 and revision 7; each test then breaks or
    // replaces one part of it.
    writeExtensionFolder(folder_, "2.4.0", 7, "old");
    outside_ = tmp_.mkdir("outside");
    tmp_.write("outside/file.txt", "x");
  }
  // TearDown runs before the fixture's members are destroyed, so tmp_ still exists while the links
  // in it are dealt with.
  void TearDown() override { removeLinkedTreeUnderWine(tmp_.path()); }
  void writeManifest(std::string_view body) { tmp_.write("Lumaret/manifest.json", body); }
  // Callers leave the test on false, because the expectations that follow only make sense with the
  // link in place.
  bool link(const std::string& target, const std::string& at, bool directory) {
    return makeSymlink(target, at, directory);
  }

  TempDir tmp_;
  std::string folder_, outside_;
};

TEST_F(ValidateRootTest, AcceptsAValidFolderAndReturnsItsManifest) {
  // "NAME" and "Version_Name" show that member names match whatever their case, and
  // content_scripts that a member without a field here does no harm.
  tmp_.write("Lumaret/manifest.json",
             R"({"NAME":"卢玛瑞 Lumaret","version":"2.4.0","Version_Name":"2.4.0-offline",)"
             R"("key":"MIIB","permissions":["nativeMessaging"],"host_permissions":null,)"
             R"("content_scripts":[{"js":["x.js"]}]})");
  auto m = validateRoot(folder_);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->name, "卢玛瑞 Lumaret");
  EXPECT_EQ(m->version, "2.4.0");
  EXPECT_EQ(m->versionName, "2.4.0-offline");
  EXPECT_EQ(m->key, "MIIB");
  EXPECT_EQ(m->permissions, std::vector<std::string>{"nativeMessaging"});
  // A JSON null leaves the optional without a value, which is not the same as an empty list.
  EXPECT_FALSE(m->hostPermissions.has_value());
}

TEST_F(ValidateRootTest, RefusesPathsNotInCleanAbsoluteForm) {
  // Several of these spellings would still lead to the real folder, so the refusal has to come
  // from the form of the text and not from a failed lookup.
  std::vector<std::string> paths;
  if (kWindows) {
    std::string forward = folder_;
    for (char& c : forward) c = c == '\\' ? '/' : c;
    // For C:\T\Lumaret, substr(0, 2) is "C:" and substr(3) is "T\Lumaret", which leaves out the
    // separator at index 2. The fifth entry puts two back and gives C:\\T\Lumaret; the seventh
    // puts none back and gives C:T\Lumaret.
    paths = {folder_ + "\\",
             forward,
             folder_ + "\\..\\Lumaret",
             folder_ + "\\.",
             folder_.substr(0, 2) + "\\\\" + folder_.substr(3),
             folder_.substr(2),                         // "\x..." without a drive
             folder_.substr(0, 2) + folder_.substr(3),  // "C:x..." relative to a drive
             "Lumaret",
             ""};
  } else {
    // For /tmp/x/Lumaret, the fourth entry doubles the leading slash and the fifth, substr(1),
    // drops it and so becomes relative.
    paths = {folder_ + "/",     folder_ + "/../Lumaret",
             folder_ + "/.",    "/" + folder_,
             folder_.substr(1), "Lumaret",
             "./Lumaret",       ""};
  }
  for (const std::string& p : paths) {
    EXPECT_EQ(errorOf(validateRoot(p)), text::kInvalidPath) << p;
  }
}

TEST_F(ValidateRootTest, RefusesAnotherSpellingOrAMissingFolder) {
  // The path of a missing folder is clean and absolute, so it is not an invalid path; it gets the
  // same answer as a link.
  std::vector<std::string> paths = {tmp_.join("Missing")};
  if (kWindows) {
    std::string lowerDrive = folder_;
    // Works for an upper-case drive letter only: 'C' is 67, and 67 - 65 + 97 = 99, which is 'c'.
    lowerDrive[0] = static_cast<char>(lowerDrive[0] - 'A' + 'a');
    paths.push_back(lowerDrive);
    paths.push_back(tmp_.join("LUMARET"));
  }
  for (const std::string& p : paths) {
    EXPECT_EQ(errorOf(validateRoot(p)), text::kFolderIsLink) << p;
  }
}

TEST_F(ValidateRootTest, RefusesAFolderReachedThroughALink) {
  // Here the link is the last part of the path.
  if (!link(folder_, tmp_.join("Alias"), true)) return;
  EXPECT_EQ(errorOf(validateRoot(tmp_.join("Alias"))), text::kFolderIsLink);
  tmp_.mkdir("Parent");
  // Here the link is a parent: Parent/up leads back to the temporary folder, so Parent/up/Lumaret
  // ends in an ordinary folder, and a look at the last part alone would miss the link.
  if (!link(tmp_.path(), tmp_.join("Parent/up"), true)) return;
  EXPECT_EQ(errorOf(validateRoot(joinPath(tmp_.join("Parent/up"), "Lumaret"))),
            text::kFolderIsLink);
}

TEST_F(ValidateRootTest, RequiresTheProductNameAndTheOfflineVersionName) {
  struct Case {
    const char* manifest;
    bool valid;
  };
  // Each refused row differs from the first in one thing. The name must match to the letter and
  // the space, and version_name must be the version followed by "-offline", so "1.0" goes with
  // "1.0-offline" but not with "1.1-offline".
  const Case cases[] = {
      {R"({"name":"卢玛瑞 Lumaret","version":"1.0","version_name":"1.0-offline"})", true},
      {R"({"name":"卢玛瑞 Lumaret","version":"1.0","version_name":"1.0"})", false},
      {R"({"name":"卢玛瑞  Lumaret","version":"1.0","version_name":"1.0-offline"})", false},
      {R"({"name":"卢玛瑞 Lumaret ","version":"1.0","version_name":"1.0-offline"})", false},
      {R"({"name":"卢玛瑞 lumaret","version":"1.0","version_name":"1.0-offline"})", false},
      {R"({"name":"卢玛瑞 Lumaret","version":"1.0","version_name":"1.0-Offline"})", false},
      {R"({"name":"卢玛瑞 Lumaret","version":"1.0","version_name":"1.1-offline"})", false},
      {R"({"version":"1.0","version_name":"1.0-offline"})", false},
      // Lenient reading: an absent version is "", so only "-offline" itself matches it.
      {R"({"name":"卢玛瑞 Lumaret","version_name":"-offline"})", true},
  };
  for (const Case& c : cases) {
    writeManifest(c.manifest);
    auto r = validateRoot(folder_);
    EXPECT_EQ(errorOf(r), c.valid ? "<ok>" : std::string(text::kNotOfflineEdition)) << c.manifest;
  }
}

TEST_F(ValidateRootTest, ReturnsManifestReadErrorsUnchanged) {
  writeManifest("{\"name\": 5}");
  auto wrongType = validateRoot(folder_);
  ASSERT_FALSE(wrongType);
  // Only the difference from the edition message is checked, which leaves the reader's wording
  // free to change.
  EXPECT_NE(wrongType.error().message(), text::kNotOfflineEdition);

  // An empty file holds no JSON value, so it is an error and not a manifest with empty members.
  writeManifest("");
  EXPECT_FALSE(validateRoot(folder_));

  ASSERT_TRUE(platform::removePath(tmp_.join("Lumaret/manifest.json")));
  auto missing = validateRoot(folder_);
  ASSERT_FALSE(missing);
  // The not-found kind has to survive the way out through validateRoot; a new error built from the
  // text alone would lose it.
  EXPECT_TRUE(missing.error().isNotFound()) << missing.error().message();
}

TEST_F(ValidateRootTest, AManifestThatIsALinkIsReadThenRefusedByTheWalk) {
  if (!linksVisible(false)) GTEST_SKIP() << "links to files look like the files here";
  // The manifest behind the link is valid, so the name and version checks pass and only the walk
  // is left to refuse it.
  tmp_.write("elsewhere/manifest.json",
             R"({"name":"卢玛瑞 Lumaret","version":"1.0","version_name":"1.0-offline"})");
  ASSERT_TRUE(platform::removePath(tmp_.join("Lumaret/manifest.json")));
  if (!link(tmp_.join("elsewhere/manifest.json"), tmp_.join("Lumaret/manifest.json"), false)) {
    return;
  }
  EXPECT_EQ(errorOf(validateRoot(folder_)),
            linkError(folder_ + (kWindows ? "\\" : "/") + "manifest.json"));
}

TEST_F(ValidateRootTest, ReportsTheLinkInSrcBeforeTheOneInIcons) {
  // By name, icons comes before src, and its link is also the shallower one. The expected message
  // therefore shows that the managed entries are walked in an order of their own, with src ahead
  // of icons.
  tmp_.mkdir("Lumaret/src/deep/er");
  if (!link(outside_, tmp_.join("Lumaret/icons/a-link"), true) ||
      !link(outside_, tmp_.join("Lumaret/src/deep/er/z-link"), true)) {
    return;
  }
  EXPECT_EQ(errorOf(validateRoot(folder_)), linkError(tmp_.join("Lumaret/src/deep/er/z-link")));
}

TEST_F(ValidateRootTest, AMissingManagedEntryFailsWithTheWalksNotFoundError) {
  ASSERT_TRUE(platform::removePath(tmp_.join("Lumaret/使用说明.html")));
  auto r = validateRoot(folder_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isNotFound()) << r.error().message();
  EXPECT_NE(r.error().message().find("使用说明.html"), std::string::npos) << r.error().message();
}

TEST_F(ValidateRootTest, IgnoresLinksOutsideTheManagedEntries) {
  tmp_.mkdir("Lumaret/.lm-updater/backup-1");
  tmp_.mkdir("Lumaret/.lm-stage-42");
  // The first link leads to the folder that contains Lumaret, so a walk that entered it would come
  // round to the same place again. "my notes" stands for an entry of the user's own at the top
  // level.
  if (!link(tmp_.path(), tmp_.join("Lumaret/.lm-updater/backup-1/loop"), true) ||
      !link(outside_, tmp_.join("Lumaret/.lm-stage-42/elsewhere"), true) ||
      !link(outside_, tmp_.join("Lumaret/my notes"), true)) {
    return;
  }
  auto r = validateRoot(folder_);
  EXPECT_TRUE(r) << r.error().message();
}

// Each link is added at a place the walk reaches earlier than the one before, so the path in the
// message shows which was met first.
TEST(SafeTree, WalksRootFirstThenNamesInByteOrder) {
  TempDir tmp;
  std::string root = tmp.mkdir("t");
  tmp.write("t/B.txt", "b");
  tmp.write("t/a/inner.txt", "a");
  tmp.mkdir("t/Z");
  // The target lies outside "t", so it is reachable from the root only through the links.
  tmp.write("target/file", "x");
  EXPECT_TRUE(safeTree(root));
  EXPECT_TRUE(safeTree(tmp.join("t/B.txt")));  // a plain file as root passes

  // Byte order puts "Z" (0x5A) before "a" (0x61); an order that ignores case would not.
  ASSERT_TRUE(makeSymlink(tmp.join("target"), tmp.join("t/a/link"), true));
  EXPECT_EQ(safeTree(root).error().message(), linkError(tmp.join("t/a/link")));
  ASSERT_TRUE(makeSymlink(tmp.join("target"), tmp.join("t/Z/link"), true));
  EXPECT_EQ(safeTree(root).error().message(), linkError(tmp.join("t/Z/link")));

  // A root that is itself a link is refused without looking behind it.
  ASSERT_TRUE(makeSymlink(root, tmp.join("alias"), true));
  EXPECT_EQ(safeTree(tmp.join("alias")).error().message(), linkError(tmp.join("alias")));
  // There is no fixture here, so the links are dealt with by hand while tmp still exists.
  removeLinkedTreeUnderWine(tmp.path());
}

TEST(SafeTree, RefusesSpecialFiles) {
  if (kWindows) GTEST_SKIP() << "named pipes cannot be created inside a folder on Windows";
  TempDir tmp;
  tmp.mkdir("t/sub");
  ASSERT_TRUE(testing::makeFifo(tmp.join("t/sub/pipe")));
  // A pipe is reported with the same message as a link, which is why linkError serves here too.
  EXPECT_EQ(safeTree(tmp.join("t")).error().message(), linkError(tmp.join("t/sub/pipe")));
}

TEST(SafeTree, ReturnsWalkErrorsUnchanged) {
  TempDir tmp;
  auto missing = safeTree(tmp.join("absent"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotFound());
}

TEST(Revision, ReadsTheRevisionFile) {
  TempDir tmp;
  struct Case {
    const char* body;
    bool ok;
    std::int64_t revision;
  };
  // An absent member, a null member and a null document all read as 0, but an array or an empty
  // file is an error. Only integer notation counts: 12.0 and 1e3 are whole numbers and still
  // refused. 9223372036854775807 is INT64_MAX; one more is refused instead of wrapping round.
  const Case cases[] = {
      {"{}", true, 0},
      {"null", true, 0},
      {R"({"revision": 42})", true, 42},
      {R"({"Revision": -3, "other": "x"})", true, -3},
      {R"({"revision": 9223372036854775807})", true, INT64_MAX},
      {R"({"revision": null})", true, 0},
      {R"({"revision": 12.0})", false, 0},
      {R"({"revision": 1e3})", false, 0},
      {R"({"revision": "12"})", false, 0},
      {R"({"revision": 9223372036854775808})", false, 0},
      {R"([])", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    tmp.write("f/src/update/revision.json", c.body);
    auto r = revision(tmp.join("f"));
    // Must stay an ASSERT: *r below may be read only when a value is there.
    ASSERT_EQ(r.has_value(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(*r, c.revision) << c.body;
    }
  }
  // A missing file is an error of its own kind and must not be mistaken for the revision 0 that
  // "{}" gives.
  auto missing = revision(tmp.join("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotFound());
}

}  // namespace
}  // namespace lumaret

// Pruning of old code copies and the narrowed walk of the working folder: which backups lose
// their code, what always stays, and which links are still refused.
#include "folder/retention.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/path.h"
#include "core/texts.h"
#include "folder/journal.h"
#include "platform/platform.h"
#include "support/folder_fixture.h"
#include "support/support_links.h"
#include "support/support_tempdir.h"

namespace lumaret {
namespace {

using testing::managedPart;
using testing::snapshotTree;
using testing::TempDir;
using testing::TreeSnapshot;

class RetentionTest : public ::testing::Test {
 protected:
  void SetUp() override { updaterDir_ = tmp_.mkdir("Lumaret/.lm-updater"); }

  // A backup folder as apply leaves it: the user's data, a file of the user's own kind that is
  // not a managed entry, and (when `code`) a copy of a release.
  std::string backup(std::string_view name, bool code) {
    std::string dir = tmp_.mkdir(std::string("Lumaret/.lm-updater/") + std::string(name));
    EXPECT_TRUE(platform::writeFile(joinPath(dir, "learning-data.json"),
                                    std::string(R"({"from":")") + std::string(name) + "\"}", 0600));
    EXPECT_TRUE(platform::writeFile(joinPath(dir, "notes.txt"), "kept", 0600));
    if (code) testing::writeExtensionFolder(dir, "1.0.0", 3, name);
    return dir;
  }
  TreeSnapshot snap(std::string_view name) const {
    return snapshotTree(joinPath(updaterDir_, name));
  }
  // What must be left of a pruned backup: everything but the code copy.
  static TreeSnapshot withoutCode(const TreeSnapshot& all) {
    TreeSnapshot out = all;
    for (const auto& [rel, what] : managedPart(all)) out.erase(rel);
    return out;
  }
  void writeJournal(std::string_view text) {
    ASSERT_TRUE(platform::writeFile(joinPath(updaterDir_, "journal.json"), text, 0600));
  }

  TempDir tmp_;
  std::string updaterDir_;
};

TEST_F(RetentionTest, KeepsTheNewestTwoCodeCopiesByNumberAndEveryonesData) {
  // Compared as strings, "backup-30" would be the newest and "backup-1000" the oldest.
  const std::vector<std::pair<std::string, bool>> layout = {
      {"backup-1000", true}, {"backup-999", false}, {"backup-200", true},
      {"backup-30", true},   {"backup-007", true},  {"backup-x", true}};
  for (const auto& [name, code] : layout) backup(name, code);
  // The leftover of an interrupted earlier removal goes wherever it is.
  tmp_.write("Lumaret/.lm-updater/backup-30/.pruning-icons/icon16.png", "half gone");
  tmp_.write("Lumaret/.lm-updater/backup-77", "a file of a backup's name");
  std::map<std::string, TreeSnapshot> before;
  for (const auto& [name, code] : layout) before[name] = snap(name);

  ASSERT_TRUE(pruneBackups(updaterDir_));
  for (const char* kept : {"backup-1000", "backup-999", "backup-200", "backup-x"}) {
    EXPECT_EQ(snap(kept), before[kept]) << kept;
  }
  EXPECT_EQ(*platform::readFile(joinPath(updaterDir_, "backup-77")), "a file of a backup's name");
  for (const char* pruned : {"backup-30", "backup-007"}) {
    TreeSnapshot expected = withoutCode(before[pruned]);
    std::erase_if(expected, [](const auto& e) { return e.first.starts_with(".pruning-"); });
    EXPECT_EQ(snap(pruned), expected) << pruned;
    EXPECT_EQ(expected.size(), 2u);  // learning-data.json and notes.txt
  }
  // A second run has nothing left to do.
  const TreeSnapshot after = snapshotTree(updaterDir_);
  ASSERT_TRUE(pruneBackups(updaterDir_));
  EXPECT_EQ(snapshotTree(updaterDir_), after);
}

TEST_F(RetentionTest, TheJournalsBackupIsNeverTouched) {
  backup("backup-50", true);
  backup("backup-40", true);
  backup("backup-30", true);
  backup("backup-20", true);
  tmp_.write("Lumaret/.lm-updater/backup-20/.pruning-src/x", "leftover of the journal's backup");

  // An "applying" journal naming an old backup (recovery's, whatever it holds): that folder
  // stays as it is, and the newest two others keep their copies.
  writeJournal(R"({"phase":"applying","backup":"backup-20","entries":[]})");
  const TreeSnapshot named = snap("backup-20");
  ASSERT_TRUE(pruneBackups(updaterDir_));
  EXPECT_EQ(snap("backup-20"), named);
  EXPECT_FALSE(managedPart(snap("backup-50")).empty());
  EXPECT_FALSE(managedPart(snap("backup-40")).empty());
  EXPECT_TRUE(managedPart(snap("backup-30")).empty());

  // A "complete" journal's backup counts among the two kept.
  writeJournal(R"({"phase":"complete","backup":"backup-40","entries":[]})");
  ASSERT_TRUE(pruneBackups(updaterDir_));
  EXPECT_FALSE(managedPart(snap("backup-40")).empty());
  EXPECT_FALSE(managedPart(snap("backup-50")).empty());
  EXPECT_EQ(snap("backup-20"), withoutCode(snap("backup-20")));
  EXPECT_EQ(snap("backup-20").size(), 2u);  // its data and notes; code and leftover gone
}

TEST_F(RetentionTest, AnUnreadableJournalStopsBeforeAnythingChanges) {
  for (const char* name : {"backup-4", "backup-3", "backup-2"}) backup(name, true);
  writeJournal(R"({"phase":"applying","backup":)");
  const TreeSnapshot before = snapshotTree(updaterDir_);
  EXPECT_FALSE(pruneBackups(updaterDir_));
  EXPECT_EQ(snapshotTree(updaterDir_), before);
}

TEST_F(RetentionTest, LinksInAnOldCopyAreRemovedNotFollowed) {
  if (!testing::linksVisible(true) || testing::underWine()) {
    GTEST_SKIP() << "removing a link here would delete its target";
  }
  const std::string outside = tmp_.write("outside/precious.txt", "not ours");
  for (const char* name : {"backup-3", "backup-2", "backup-1"}) backup(name, true);
  ASSERT_TRUE(testing::makeSymlink(tmp_.join("outside"),
                                   joinPath(updaterDir_, "backup-1/src/escape"), true));
  ASSERT_TRUE(pruneBackups(updaterDir_));
  EXPECT_TRUE(managedPart(snap("backup-1")).empty());
  EXPECT_EQ(*platform::readFile(outside), "not ours");
}

// The walk before recovery: a request's cost must not grow with the backups, yet what the
// request may touch is still walked.
TEST_F(RetentionTest, TheWorkingFolderWalkSkipsBackupsButNotTheRestOrRecovery) {
  if (!testing::linksVisible(true)) GTEST_SKIP() << "directory links are not visible here";
  const std::string link = joinPath(updaterDir_, "backup-1/src/escape");
  backup("backup-1", true);
  tmp_.mkdir("outside");  // a directory link on Windows needs its target
  ASSERT_TRUE(testing::makeSymlink(tmp_.join("outside"), link, true));
  EXPECT_TRUE(safeWorkingFolder(updaterDir_));

  // Recovery reads the backup its journal names: there the same link is refused, before any
  // entry of the folder is touched.
  testing::writeExtensionFolder(tmp_.join("Lumaret"), "1.0.0", 4, "live");
  const TreeSnapshot live = managedPart(snapshotTree(tmp_.join("Lumaret")));
  writeJournal(R"({"phase":"applying","backup":"backup-1","entries":[
      {"name":"src","existed":true}]})");
  auto recovered = recoverUpdate(tmp_.join("Lumaret"), updaterDir_);
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().message(), formatMessage(text::kLinkOrSpecialFormat, {link}));
  EXPECT_EQ(managedPart(snapshotTree(tmp_.join("Lumaret"))), live);

  // Anywhere else in the working folder, and at its top level, links are refused as before.
  tmp_.mkdir("Lumaret/.lm-updater/notes");
  const std::string other = joinPath(updaterDir_, "notes/inner");
  ASSERT_TRUE(testing::makeSymlink(tmp_.join("outside"), other, true));
  auto walked = safeWorkingFolder(updaterDir_);
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().message(), formatMessage(text::kLinkOrSpecialFormat, {other}));
  testing::removeLinkedTreeUnderWine(joinPath(updaterDir_, "notes"));
  (void)platform::removeAll(joinPath(updaterDir_, "notes"));

  const std::string top = joinPath(updaterDir_, "backup-2");
  ASSERT_TRUE(testing::makeSymlink(tmp_.join("outside"), top, true));
  walked = safeWorkingFolder(updaterDir_);
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().message(), formatMessage(text::kLinkOrSpecialFormat, {top}));
  testing::removeLinkedTreeUnderWine(top);
  testing::removeLinkedTreeUnderWine(link);
}

}  // namespace
}  // namespace lumaret

// The journaled swap and its recovery on real folders. Crashes at every step are covered by the
// crash tests (tests/folder/crash); here: results, texts, what stays on disk, and rollbacks.
#include "folder/journal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "core/path.h"
#include "core/texts.h"
#include "platform/platform.h"
#include "support/folder_fixture.h"
#include "support/support_env.h"
#include "support/support_links.h"
#include "support/support_tempdir.h"

namespace lumaret {
namespace {

using testing::managedPart;
using testing::ScopedEnv;
using testing::snapshotTree;
using testing::subTree;
using testing::TempDir;
using testing::TreeSnapshot;
using testing::unmanagedPart;
using testing::writeExtensionFolder;

constexpr bool kWindows = kNativePathStyle == PathStyle::kWindows;

// Rename failures injected by the platform layer of test builds, for the time of one scope.
class InjectedRenameFailure {
 public:
  InjectedRenameFailure(const std::string& targetPart, int nth) {
    EXPECT_TRUE(platform::setEnvVar("LUMARET_FAIL_RENAME_MATCHING", targetPart));
    EXPECT_TRUE(platform::setEnvVar("LUMARET_FAIL_RENAME_NTH", std::to_string(nth)));
  }
  ~InjectedRenameFailure() {
    (void)platform::setEnvVar("LUMARET_FAIL_RENAME_MATCHING", "");
    (void)platform::setEnvVar("LUMARET_FAIL_RENAME_NTH", "");
  }
};

// Directory flushes injected to fail (after the move, for replaceFile), for one scope.
class InjectedFlushFailure {
 public:
  InjectedFlushFailure(const std::string& pathPart, int nth) {
    EXPECT_TRUE(platform::setEnvVar("LUMARET_FAIL_SYNC_DIR_MATCHING", pathPart));
    EXPECT_TRUE(platform::setEnvVar("LUMARET_FAIL_SYNC_DIR_NTH", std::to_string(nth)));
  }
  ~InjectedFlushFailure() {
    (void)platform::setEnvVar("LUMARET_FAIL_SYNC_DIR_MATCHING", "");
    (void)platform::setEnvVar("LUMARET_FAIL_SYNC_DIR_NTH", "");
  }
};

#ifdef LUMARET_TEST_HOOKS
constexpr bool kHooks = true;
#else
constexpr bool kHooks = false;
#endif

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = tmp_.mkdir("Lumaret");
    writeExtensionFolder(folder_, "2.4.0", 7, "old");
    tmp_.write("Lumaret/notes.txt", "the user's own file");
    tmp_.write("Lumaret/data/keep.bin", std::string("\0\1\2", 3));
    updaterDir_ = tmp_.mkdir("Lumaret/.lm-updater");
    stage_ = tmp_.mkdir("Lumaret/.lm-stage-1");
    writeExtensionFolder(stage_, "2.5.0", 8, "new");
    before_ = snapshotTree(folder_);
    old_ = managedPart(before_);
    new_ = snapshotTree(stage_);
  }

  ApplyResult runApply(std::string_view backup) {
    return apply(folder_, updaterDir_, stage_, backup,
                 [this](const Response& r) { emitted_.push_back(r); });
  }
  std::string path(std::string_view rel) const { return joinPath(folder_, rel); }
  std::vector<std::string> backupFolders() const {
    std::vector<std::string> names;
    auto entries = platform::listDir(updaterDir_);
    EXPECT_TRUE(entries);
    if (entries) {
      for (const auto& e : *entries) {
        if (e.name.starts_with("backup-")) names.push_back(e.name);
      }
    }
    return names;
  }
  json::Value journal() const {
    auto text = platform::readFile(joinPath(updaterDir_, "journal.json"));
    EXPECT_TRUE(text);
    auto v = json::parse(text ? *text : "");
    EXPECT_TRUE(v);
    return v ? *v : json::Value();
  }
  bool journalExists() const {
    return platform::fileKind(joinPath(updaterDir_, "journal.json"), false).has_value();
  }
  void writeJournal(std::string_view text) {
    ASSERT_TRUE(platform::writeFile(joinPath(updaterDir_, "journal.json"), text, 0600));
  }
  // The folder as an interrupted update leaves it: old `src` saved in backup-1, the new one in
  // its place.
  void leaveHalfSwappedSrc() {
    ASSERT_TRUE(platform::makeDir(joinPath(updaterDir_, "backup-1"), 0700));
    ASSERT_TRUE(platform::renamePath(path("src"), joinPath(updaterDir_, "backup-1/src")));
    ASSERT_TRUE(platform::renamePath(joinPath(stage_, "src"), path("src")));
  }

  TempDir tmp_;
  std::string folder_, updaterDir_, stage_;
  TreeSnapshot before_, old_, new_;
  std::vector<Response> emitted_;
};

TEST_F(JournalTest, SwapsEveryEntryAndKeepsTheOldOnesInTheBackup) {
  const std::string backup = R"({"words":[{"w":"猫"}]})";
  ApplyResult r = runApply(backup);
  ASSERT_FALSE(r.error) << r.error->message();

  const std::string name = baseName(r.backupPath);
  EXPECT_EQ(r.backupPath, joinPath(updaterDir_, name));
  ASSERT_TRUE(name.starts_with("backup-")) << name;
  EXPECT_EQ(name.find_first_not_of("0123456789", 7), std::string::npos) << name;

  ASSERT_EQ(emitted_.size(), 1u);
  EXPECT_EQ(encodeResponse(emitted_[0]), R"({"state":"installing"})");

  TreeSnapshot after = snapshotTree(folder_);
  EXPECT_EQ(managedPart(after), new_);
  EXPECT_EQ(unmanagedPart(after), unmanagedPart(before_));
  EXPECT_TRUE(subTree(after, ".lm-stage-1").size() == 1) << "the staging folder is left empty";

  TreeSnapshot saved = snapshotTree(r.backupPath);
  EXPECT_EQ(saved.erase("learning-data.json"), 1u);
  EXPECT_EQ(saved, old_);
  EXPECT_EQ(*platform::readFile(joinPath(r.backupPath, "learning-data.json")), backup);

  // The journal's content, whatever its layout: entries in the managed order.
  auto journal = json::parse(*platform::readFile(joinPath(updaterDir_, "journal.json")));
  ASSERT_TRUE(journal);
  auto expected = json::parse(
      R"({"phase":"complete","backup":")" + name +
      R"(","entries":[{"name":"src","existed":true},{"name":"icons","existed":true},)"
      R"({"name":"安装说明.html","existed":true},{"name":"使用说明.html","existed":true},)"
      R"({"name":"manifest.json","existed":true}]})");
  ASSERT_TRUE(expected);
  EXPECT_EQ(*journal, *expected);

  // A following request's recovery leaves a finished update alone.
  TreeSnapshot finished = snapshotTree(folder_);
  ASSERT_TRUE(recoverUpdate(folder_, updaterDir_));
  EXPECT_EQ(snapshotTree(folder_), finished);
}

TEST_F(JournalTest, RefusesAMissingOrMalformedBackupBeforeChangingAnything) {
  for (std::string_view backup : {"", " ", "{", "{} {}", "nul", "\"open", "[1,]", "{\"a\"}"}) {
    ApplyResult r = runApply(backup);
    ASSERT_TRUE(r.error) << backup;
    EXPECT_EQ(r.error->message(), text::kNoBackup) << backup;
    EXPECT_EQ(r.backupPath, "");
  }
  EXPECT_TRUE(emitted_.empty());
  EXPECT_EQ(snapshotTree(folder_), before_);
}

TEST_F(JournalTest, AcceptsAnyJsonValueAndStoresItByteForByte) {
  for (std::string_view backup : {"null", " [1, {\"a\": \"\\u00e9\"}] \n", "0"}) {
    ApplyResult r = runApply(backup);
    ASSERT_FALSE(r.error) << r.error->message();
    EXPECT_EQ(*platform::readFile(joinPath(r.backupPath, "learning-data.json")), backup);
    // Put a fresh release back into the staging folder for the next round.
    writeExtensionFolder(stage_, "2.5.0", 8, "new");
  }
}

TEST_F(JournalTest, TwoUpdatesInARowKeepTwoBackups) {
  ApplyResult first = runApply("{}");
  ASSERT_FALSE(first.error) << first.error->message();
  std::string stage2 = tmp_.mkdir("Lumaret/.lm-stage-2");
  writeExtensionFolder(stage2, "2.6.0", 9, "newer");
  TreeSnapshot newer = snapshotTree(stage2);
  ApplyResult second = apply(folder_, updaterDir_, stage2, "{}", nullptr);
  ASSERT_FALSE(second.error) << second.error->message();

  EXPECT_NE(first.backupPath, second.backupPath);
  EXPECT_EQ(backupFolders().size(), 2u);
  EXPECT_EQ(managedPart(snapshotTree(folder_)), newer);
  EXPECT_EQ(managedPart(snapshotTree(first.backupPath)), old_);
  EXPECT_EQ(managedPart(snapshotTree(second.backupPath)), new_);
}

TEST_F(JournalTest, FailuresBeforeTheJournalLeaveTheFolderAlone) {
  ASSERT_TRUE(platform::removeAll(updaterDir_));
  before_ = snapshotTree(folder_);
  ApplyResult r = runApply("{}");
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->isNotFound()) << r.error->message();
  EXPECT_EQ(r.backupPath, "");
  EXPECT_TRUE(emitted_.empty());
  EXPECT_EQ(snapshotTree(folder_), before_);
}

TEST_F(JournalTest, AnEntryWhoseStatusCannotBeReadStopsTheUpdateBeforeAnyMove) {
  // Recording it as absent would let the swap overwrite it and a rollback delete it.
  if (kWindows) GTEST_SKIP() << "needs a link loop, which Wine cannot show";
  ASSERT_TRUE(platform::removeAll(path("icons")));
  ASSERT_TRUE(testing::makeSymlink(path("icons"), path("icons"), true));  // stat: too many links
  before_ = snapshotTree(folder_);
  ApplyResult r = runApply("{}");
  ASSERT_TRUE(r.error);
  EXPECT_FALSE(r.error->isNotFound()) << r.error->message();
  EXPECT_EQ(r.backupPath, "");
  EXPECT_TRUE(emitted_.empty());
  EXPECT_FALSE(journalExists());
  TreeSnapshot after = snapshotTree(folder_);
  EXPECT_EQ(managedPart(after), managedPart(before_));
  EXPECT_EQ(subTree(after, ".lm-stage-1"), subTree(before_, ".lm-stage-1"));
}

TEST_F(JournalTest, AFailedMoveIsRolledBackAtOnce) {
  if (!kHooks) GTEST_SKIP() << "needs a build with LUMARET_TEST_HOOKS";
  ApplyResult r;
  {
    // The first rename onto "<folder>/icons" is the move of the new icons into place.
    InjectedRenameFailure failing(path("icons"), 1);
    r = runApply("{\"k\":1}");
  }
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(),
            "rename " + joinPath(stage_, "icons") + " " + path("icons") + ": injected failure");
  EXPECT_EQ(emitted_.size(), 1u);
  ASSERT_NE(r.backupPath, "");

  TreeSnapshot after = snapshotTree(folder_);
  EXPECT_EQ(managedPart(after), old_);
  EXPECT_EQ(unmanagedPart(after), unmanagedPart(before_));
  EXPECT_FALSE(journalExists());
  TreeSnapshot saved = snapshotTree(r.backupPath);
  EXPECT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved.count("learning-data.json"), 1u);
}

// The mutation trace as (step, path) pairs, in order; a move's path is its target.
std::vector<std::pair<std::string, std::string>> readTrace(const TempDir& tmp,
                                                           std::string_view name) {
  std::vector<std::pair<std::string, std::string>> steps;
  const std::string text = tmp.read(name);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const std::size_t a = line.find(' ');
    const std::size_t b = line.find(' ', a + 1);
    if (a != std::string::npos && b != std::string::npos) {
      std::string path = line.substr(b + 1);
      if (std::size_t tab = path.find('\t'); tab != std::string::npos) path.erase(0, tab + 1);
      steps.emplace_back(line.substr(a + 1, b - a - 1), std::move(path));
    }
    start = end + 1;
  }
  return steps;
}

using Trace = std::vector<std::pair<std::string, std::string>>;

// Index of the first step at or after `from` that is (what, path); steps.size() if none.
std::size_t findStep(const Trace& steps, std::size_t from, const std::string& what,
                     const std::string& path) {
  while (from < steps.size() && steps[from] != std::pair{what, path}) ++from;
  return from;
}

std::size_t lastRename(const Trace& steps) {
  std::size_t last = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].first == "rename") last = i;
  }
  return last;
}

// Renames only become durable with their directory: the swap's moves are flushed before the
// journal says "complete", a rollback's before the journal goes away.
TEST_F(JournalTest, SwapMovesReachTheDiskBeforeTheJournalSaysComplete) {
  if (!kHooks || kWindows) GTEST_SKIP() << "needs the POSIX test hooks";
  ApplyResult r;
  {
    ScopedEnv trace("LUMARET_MUTATION_TRACE", tmp_.join("swap.trace"));
    r = runApply("{\"k\":1}");
  }
  ASSERT_FALSE(r.error) << r.error->message();
  const Trace steps = readTrace(tmp_, "swap.trace");
  const std::size_t moved = lastRename(steps);
  const std::size_t complete =
      findStep(steps, moved, "replace", joinPath(updaterDir_, "journal.json"));
  ASSERT_LT(complete, steps.size()) << "the journal was never marked complete";
  EXPECT_LT(findStep(steps, moved, "sync-dir", folder_), complete);
  EXPECT_LT(findStep(steps, moved, "sync-dir", r.backupPath), complete);
}

TEST_F(JournalTest, RollbackMovesReachTheDiskBeforeTheJournalGoesAway) {
  if (!kHooks || kWindows) GTEST_SKIP() << "needs the POSIX test hooks";
  ApplyResult r;
  {
    ScopedEnv trace("LUMARET_MUTATION_TRACE", tmp_.join("rollback.trace"));
    InjectedRenameFailure failing(path("src"), 1);
    r = runApply("{\"k\":1}");
  }
  ASSERT_TRUE(r.error);
  const Trace steps = readTrace(tmp_, "rollback.trace");
  const std::size_t restored = lastRename(steps);
  const std::size_t removed =
      findStep(steps, restored, "remove", joinPath(updaterDir_, "journal.json"));
  ASSERT_LT(removed, steps.size()) << "the journal was never removed";
  EXPECT_LT(findStep(steps, restored, "sync-dir", folder_), removed);
}

TEST_F(JournalTest, RollbackRemovesEntriesThatTheUpdateAdded) {
  if (!kHooks) GTEST_SKIP() << "needs a build with LUMARET_TEST_HOOKS";
  ASSERT_TRUE(platform::removePath(path("安装说明.html")));
  before_ = snapshotTree(folder_);
  ApplyResult r;
  {
    InjectedRenameFailure failing(path("使用说明.html"), 1);
    r = runApply("{}");
  }
  ASSERT_TRUE(r.error);
  TreeSnapshot after = snapshotTree(folder_);
  EXPECT_EQ(managedPart(after), managedPart(before_));
  EXPECT_EQ(unmanagedPart(after), unmanagedPart(before_));
  EXPECT_FALSE(journalExists());
  EXPECT_FALSE(platform::fileKind(path("安装说明.html"), false));
}

TEST_F(JournalTest, AFailedCompleteJournalUndoesTheFinishedSwap) {
  if (!kHooks) GTEST_SKIP() << "needs a build with LUMARET_TEST_HOOKS";
  ApplyResult r;
  {
    // The second replace of journal.json stores "complete".
    InjectedRenameFailure failing(joinPath(updaterDir_, "journal.json"), 2);
    r = runApply("{}");
  }
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->message().find("injected failure"), std::string::npos);
  EXPECT_EQ(managedPart(snapshotTree(folder_)), old_);
  EXPECT_FALSE(journalExists());
}

// A journal that was stored but whose folder flush failed is on disk all the same: the answer
// must describe that state, not the failed flush.
TEST_F(JournalTest, AStoredButUnflushedJournalCountsForWhatItSays) {
  if (!kHooks) GTEST_SKIP() << "needs a build with LUMARET_TEST_HOOKS";
  const std::string journalPath = joinPath(updaterDir_, "journal.json");
  {
    // The "complete" journal is in place: the update happened, and no rollback may undo it.
    InjectedFlushFailure failing(journalPath, 2);
    ApplyResult r = runApply("{}");
    ASSERT_FALSE(r.error) << r.error->message();
    EXPECT_EQ(managedPart(snapshotTree(folder_)), new_);
    EXPECT_EQ(journal()["phase"], "complete");
    EXPECT_EQ(managedPart(snapshotTree(r.backupPath)), old_);
  }
  // Back to the old release for the second case.
  ASSERT_TRUE(platform::removeAll(folder_));
  ASSERT_TRUE(platform::makeDir(folder_, 0700));
  writeExtensionFolder(folder_, "2.4.0", 7, "old");
  ASSERT_TRUE(platform::makeDir(updaterDir_, 0700));
  ASSERT_TRUE(platform::makeDir(stage_, 0700));
  writeExtensionFolder(stage_, "2.5.0", 8, "new");
  {
    // The "applying" journal is in place although its store failed: it goes again, and the
    // folder is as before.
    InjectedFlushFailure failing(journalPath, 1);
    ApplyResult r = runApply("{}");
    ASSERT_TRUE(r.error);
    EXPECT_NE(r.error->message().find("injected failure"), std::string::npos) << r.error->message();
    EXPECT_EQ(managedPart(snapshotTree(folder_)), old_);
    EXPECT_FALSE(journalExists());
  }
}

TEST_F(JournalTest, AFailedRollbackReportsBothErrorsAndTheBackup) {
  if (!kHooks) GTEST_SKIP() << "needs a build with LUMARET_TEST_HOOKS";
  // The new 安装说明.html is missing from the staging folder, so its move fails; the rollback
  // then fails to move the old src back (the second rename onto "<folder>/src").
  ASSERT_TRUE(platform::removePath(joinPath(stage_, "安装说明.html")));
  ApplyResult r;
  {
    InjectedRenameFailure failing(path("src"), 2);
    r = runApply("{}");
  }
  ASSERT_TRUE(r.error);
  const std::string moveError =
      "rename " + joinPath(stage_, "安装说明.html") + " " + path("安装说明.html");
  const std::string recoveryError =
      "rename " + joinPath(r.backupPath, "src") + " " + path("src") + ": injected failure";
  const std::string& message = r.error->message();
  ASSERT_TRUE(message.starts_with(moveError)) << message;
  EXPECT_TRUE(message.ends_with("；恢复未完成：" + recoveryError + "，请保留备份 " + r.backupPath))
      << message;
  EXPECT_EQ(journal()["phase"], "applying");

  // The next request's recovery finishes the job from the same journal.
  ASSERT_TRUE(recoverUpdate(folder_, updaterDir_));
  EXPECT_EQ(managedPart(snapshotTree(folder_)), old_);
  EXPECT_FALSE(journalExists());
}

TEST_F(JournalTest, RecoveryWithoutAJournalOrAfterCompletionChangesNothing) {
  ASSERT_TRUE(recoverUpdate(folder_, updaterDir_));
  EXPECT_EQ(snapshotTree(folder_), before_);

  leaveHalfSwappedSrc();
  writeJournal(
      R"({"phase":"complete","backup":"backup-1","entries":[{"name":"src","existed":true}]})");
  TreeSnapshot state = snapshotTree(folder_);
  ASSERT_TRUE(recoverUpdate(folder_, updaterDir_));
  EXPECT_EQ(snapshotTree(folder_), state);
}

TEST_F(JournalTest, InvalidOrMalformedJournalsAreErrorsAndChangeNothing) {
  leaveHalfSwappedSrc();
  const auto withBackup = [](std::string_view backup) {
    return R"({"phase":"applying","backup":")" + std::string(backup) +
           R"(","entries":[{"name":"src","existed":true}]})";
  };
  const auto withPhase = [](std::string_view phase) {
    return R"({"phase":")" + std::string(phase) +
           R"(","backup":"backup-1","entries":[{"name":"src","existed":true}]})";
  };
  const std::string invalid(text::kJournalInvalid);
  std::vector<std::pair<std::string, std::string>> cases = {
      // Backups that could reach outside the working folder.
      {withBackup("x/backup-1"), invalid},
      {withBackup("../backup-1"), invalid},
      {withBackup("backup-1/../.."), invalid},
      {withBackup("old-1"), invalid},
      {withBackup(""), invalid},
      {withBackup("/backup-1"), invalid},
      {withPhase("Applying"), invalid},
      {withPhase(""), invalid},
      {withPhase("done"), invalid},
      {withPhase("applying "), invalid},
      // Not a journal at all.
      // Not a journal at all: the JSON reader's messages are pinned up to the place they name.
      {"{", "parse error at line 1, column 2: "},
      {"", "parse error at line 1, column 1: "},
      {R"({"phase":"applying","backup":"backup-1","entries":{}})",
       R"(JSON member "entries": expected an array of entries, found object)"},
      {R"({"phase":"applying","backup":"backup-1","entries":[{"existed":1}]})",
       R"(JSON member "existed": expected true or false, found number 1)"},
  };
  if (kWindows) {
    // Written with JSON escapes: the backslashes reach the program as backslashes.
    for (std::string_view b : {R"(x\\backup-1)", "C:backup-1", R"(backup-1\\..\\..)"}) {
      cases.emplace_back(withBackup(b), invalid);
    }
  }
  for (const auto& [journal, message] : cases) {
    SCOPED_TRACE(journal);
    writeJournal(journal);
    const TreeSnapshot state = snapshotTree(folder_);
    Status s = recoverUpdate(folder_, updaterDir_);
    ASSERT_FALSE(s);
    if (message.ends_with(": ")) {
      EXPECT_TRUE(s.error().message().starts_with(message)) << s.error().message();
    } else {
      EXPECT_EQ(s.error().message(), message);
    }
    EXPECT_EQ(snapshotTree(folder_), state);
  }
}

TEST_F(JournalTest, StopsAtAForeignEntryNameAfterRestoringTheOnesBefore) {
  leaveHalfSwappedSrc();
  writeJournal(R"({"phase":"applying","backup":"backup-1","entries":[)"
               R"({"name":"src","existed":true},{"name":"notes.txt","existed":false},)"
               R"({"name":"icons","existed":true}]})");
  Status s = recoverUpdate(folder_, updaterDir_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), text::kJournalPathInvalid);
  TreeSnapshot after = snapshotTree(folder_);
  EXPECT_EQ(managedPart(after), old_);
  EXPECT_EQ(unmanagedPart(after), unmanagedPart(before_));
  EXPECT_TRUE(journalExists());
}

// Where the saved copies should be there is a file: looking below it fails, and on some
// systems that failure reads like "missing". Taken for absence, it would delete the entries
// that the journal says the update added, and the journal with them.
TEST_F(JournalTest, ABackupFolderThatIsNoFolderStopsRecoveryBeforeAnyChange) {
  ASSERT_TRUE(platform::writeFile(joinPath(updaterDir_, "backup-F"), "not a folder", 0600));
  const std::string j = R"({"phase":"applying","backup":"backup-F","entries":[)"
                        R"({"name":"src","existed":false},{"name":"icons","existed":true}]})";
  writeJournal(j);
  TreeSnapshot state = snapshotTree(folder_);
  Status s = recoverUpdate(folder_, updaterDir_);
  ASSERT_FALSE(s);
  // The system's own refusal to look inside, naming the folder.
  EXPECT_TRUE(s.error().message().starts_with("open " + joinPath(updaterDir_, "backup-F") + ": "))
      << s.error().message();
  EXPECT_EQ(snapshotTree(folder_), state);
  EXPECT_TRUE(journalExists());
}

TEST_F(JournalTest, AJournalWrittenBeforeAnyMoveOnlyGoesAway) {
  ASSERT_TRUE(platform::makeDir(joinPath(updaterDir_, "backup-5"), 0700));
  ASSERT_TRUE(
      platform::writeFile(joinPath(updaterDir_, "backup-5/learning-data.json"), "{}", 0600));
  std::string j = R"({"phase":"applying","backup":"backup-5","entries":[)";
  const char* names[] = {"src", "icons", "安装说明.html", "使用说明.html", "manifest.json"};
  for (int i = 0; i < 5; ++i) {
    j += std::string(i ? "," : "") + R"({"name":")" + names[i] + R"(","existed":true})";
  }
  writeJournal(j + "]}");
  TreeSnapshot state = snapshotTree(folder_);
  ASSERT_TRUE(recoverUpdate(folder_, updaterDir_));
  state.erase(".lm-updater/journal.json");
  EXPECT_EQ(snapshotTree(folder_), state);
}

TEST_F(JournalTest, RecoveryPutsBackAHalfSwappedFolderAndCanRunAgain) {
  leaveHalfSwappedSrc();
  // icons: never moved yet; 安装说明.html: new one moved in although no old one existed.
  ASSERT_TRUE(platform::removePath(path("安装说明.html")));
  old_.erase("安装说明.html");
  ASSERT_TRUE(platform::renamePath(joinPath(stage_, "安装说明.html"), path("安装说明.html")));
  writeJournal(R"({"phase":"applying","backup":"backup-1","entries":[)"
               R"({"name":"src","existed":true},{"name":"icons","existed":true},)"
               R"({"name":"安装说明.html","existed":false}]})");
  ASSERT_TRUE(recoverUpdate(folder_, updaterDir_));
  EXPECT_EQ(managedPart(snapshotTree(folder_)), old_);
  EXPECT_FALSE(journalExists());
  EXPECT_TRUE(recoverUpdate(folder_, updaterDir_));
}

}  // namespace
}  // namespace lumaret

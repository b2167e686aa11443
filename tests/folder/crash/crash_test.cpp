// Crash safety of the journaled swap. A child process runs apply on a prepared folder and is
// killed right before its k-th mutating file-system step (so right after step k-1), for every k
// up to the last step; then recovery runs and the folder must hold exactly the old managed
// entries, or exactly the new ones once the journal said "complete". The same is done for kills
// inside the recovery itself, each followed by a second recovery.
//
// The kill comes from the platform layer's test hooks (SIGKILL on POSIX, TerminateProcess on
// Windows): nothing of the child's runs after it, as after a power cut from the files' point of
// view (data the kernel already accepted stays).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "core/path.h"
#include "folder/journal.h"
#include "platform/platform.h"
#include "support/folder_fixture.h"
#include "support/hook_trace.h"
#include "support/support_process.h"
#include "support/support_tempdir.h"

namespace lumaret {
namespace {

using testing::copyTree;
using testing::managedPart;
using testing::readHookCount;
using testing::snapshotTree;
using testing::TempDir;
using testing::TreeSnapshot;
using testing::unmanagedPart;
using testing::writeExtensionFolder;

constexpr bool kWindows = kNativePathStyle == PathStyle::kWindows;
// What the hooks leave as exit status: 128 + SIGKILL, or TerminateProcess's code.
constexpr int kKilledStatus = kWindows ? 9 : 137;
// Far more than any run has; keeps every loop bounded even if counting went wrong.
constexpr long kMaxPoints = 500;

const std::string kBackup = R"({"vocabulary":[{"word":"猫","seen":3}],"note":"\u2028"})";

std::string childProgram() {
  auto self = platform::executablePath();
  EXPECT_TRUE(self);
  return joinPath(dirName(self ? *self : ""),
                  kWindows ? "folder_crash_child.exe" : "folder_crash_child");
}

// (Appending instead of `"k" + std::to_string(k)` keeps GCC 12's -Wrestrict false positive
// at -O3 away.)
std::string numbered(std::string_view prefix, long n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

struct ChildRun {
  int status = -1;
  std::string output;
};

ChildRun runChild(const std::vector<std::string>& args) {
  platform::ProcessOptions options;
  options.mergeStderr = true;
  auto r = testing::runChild(childProgram(), args, options);
  EXPECT_TRUE(r) << r.error().message();
  return r ? ChildRun{r->exitCode, r->output} : ChildRun{};
}

// One extension folder with the user's own files, a working folder and a staging folder holding
// the new release, laid out as the request handler leaves it before apply.
struct Layout {
  std::string folder, updaterDir, stageDir;
};

Layout prepare(const std::string& dir, bool withoutOneEntry) {
  Layout l;
  l.folder = joinPath(dir, "Lumaret");
  writeExtensionFolder(l.folder, "2.4.0", 7, "old");
  if (withoutOneEntry) {
    EXPECT_TRUE(platform::removePath(joinPath(l.folder, "安装说明.html")));
  }
  EXPECT_TRUE(platform::writeFile(joinPath(l.folder, "notes.txt"), "user notes", 0600));
  EXPECT_TRUE(platform::makeDirs(joinPath(l.folder, "data/deeper"), 0700));
  EXPECT_TRUE(platform::writeFile(joinPath(l.folder, "data/deeper/x.bin"), "\x01\x02", 0600));
  l.updaterDir = joinPath(l.folder, ".lm-updater");
  EXPECT_TRUE(platform::makeDirs(joinPath(l.updaterDir, "backup-1"), 0700));
  EXPECT_TRUE(platform::writeFile(joinPath(l.updaterDir, "backup-1/learning-data.json"),
                                  "{\"earlier\":true}", 0600));
  l.stageDir = joinPath(l.folder, ".lm-stage-123");
  writeExtensionFolder(l.stageDir, "2.5.0", 8, "new");
  return l;
}

Layout relocate(const std::string& folder) {
  return {folder, joinPath(folder, ".lm-updater"), joinPath(folder, ".lm-stage-123")};
}

// Phase of journal.json, "" when there is none. A journal that exists must always parse: it is
// only ever replaced whole.
std::string journalPhase(const Layout& l) {
  std::string path = joinPath(l.updaterDir, "journal.json");
  if (!platform::fileKind(path, false)) return "";
  auto text = platform::readFile(path);
  EXPECT_TRUE(text);
  auto v = json::parse(text ? *text : "");
  EXPECT_TRUE(v && v->is_object()) << "torn journal: " << (text ? *text : "");
  if (!v || !v->is_object() || !v->contains("phase")) return "<invalid>";
  std::string phase = (*v)["phase"].get<std::string>();
  EXPECT_TRUE(phase == "applying" || phase == "complete") << phase;
  return phase;
}

class CrashTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    backupFile_ = joinPath(tmp_.path(), "backup.json");
    ASSERT_TRUE(platform::writeFile(backupFile_, kBackup, 0600));
    Layout reference = prepare(tmp_.join("reference"), GetParam());
    TreeSnapshot all = snapshotTree(reference.folder);
    old_ = managedPart(all);
    new_ = snapshotTree(reference.stageDir);
    unmanaged_ = unmanagedPart(all);
    earlierBackup_ = snapshotTree(joinPath(reference.updaterDir, "backup-1"));
  }

  std::vector<std::string> applyArgs(const Layout& l, long crashAt, const std::string& count) {
    return {"apply",    std::to_string(crashAt), count, l.folder, l.updaterDir, l.stageDir,
            backupFile_};
  }
  std::vector<std::string> recoverArgs(const Layout& l, long crashAt, const std::string& count) {
    return {"recover", std::to_string(crashAt), count, l.folder, l.updaterDir};
  }

  // What may be in the working folder at any moment, killed or not: the earlier backup as it
  // was, journal.json (checked by journalPhase), leftover ".write-" temporaries, and backup
  // folders whose learning-data.json is exactly the backup (never torn) and which hold managed
  // entries only when `savedEntriesAllowed`.
  void checkWorkingFolder(const Layout& l, bool savedEntriesAllowed, const std::string& where) {
    SCOPED_TRACE(where);
    (void)journalPhase(l);
    auto entries = platform::listDir(l.updaterDir);
    ASSERT_TRUE(entries);
    for (const platform::DirEntry& e : *entries) {
      std::string path = joinPath(l.updaterDir, e.name);
      if (e.name == "journal.json" || e.name.starts_with(".write-")) {
        EXPECT_EQ(e.kind, platform::FileKind::kRegular) << e.name;
      } else if (e.name == "backup-1") {
        EXPECT_EQ(snapshotTree(path), earlierBackup_);
      } else if (e.name.starts_with("backup-")) {
        TreeSnapshot saved = snapshotTree(path);
        if (saved.count("learning-data.json")) {
          EXPECT_EQ(*platform::readFile(joinPath(path, "learning-data.json")), kBackup);
        }
        for (const auto& [rel, what] : saved) {
          bool own = rel == "learning-data.json" || rel.starts_with(".write-");
          if (!own && !savedEntriesAllowed) ADD_FAILURE() << "left in the backup: " << rel;
        }
      } else {
        ADD_FAILURE() << "unexpected in the working folder: " << e.name;
      }
    }
  }

  // The end state after a recovery that returned: the old entries (or, once the journal said
  // "complete", the new ones with the old ones in their backup), nothing else changed.
  void checkRecovered(const Layout& l, bool complete, const std::string& where) {
    SCOPED_TRACE(where);
    TreeSnapshot all = snapshotTree(l.folder);
    EXPECT_EQ(managedPart(all), complete ? new_ : old_);
    EXPECT_EQ(unmanagedPart(all), unmanaged_);
    EXPECT_EQ(journalPhase(l), complete ? "complete" : "");
    checkWorkingFolder(l, complete, where);
    if (complete) {
      int withOldEntries = 0;
      auto entries = platform::listDir(l.updaterDir);
      ASSERT_TRUE(entries);
      for (const auto& e : *entries) {
        if (e.name.starts_with("backup-") && e.name != "backup-1") {
          EXPECT_EQ(managedPart(snapshotTree(joinPath(l.updaterDir, e.name))), old_);
          ++withOldEntries;
        }
      }
      EXPECT_EQ(withOldEntries, 1);
    }
  }

  TempDir tmp_;
  std::string backupFile_;
  TreeSnapshot old_, new_, unmanaged_, earlierBackup_;
};

TEST_P(CrashTest, EveryKillDuringApplyOrRecoveryEndsInTheOldOrTheNewFolder) {
  // An undisturbed run tells how many steps there are.
  std::string countFile = tmp_.join("count");
  Layout clean = prepare(tmp_.join("clean"), GetParam());
  ChildRun done = runChild(applyArgs(clean, 0, countFile));
  ASSERT_EQ(done.status, 0) << done.output;
  const long applySteps = readHookCount(countFile);
  ASSERT_GT(applySteps, 10);
  ASSERT_LT(applySteps, kMaxPoints);
  checkRecovered(clean, true, "uninterrupted apply");

  long recoveryKills = 0;
  bool sawComplete = false;
  for (long k = 1; k <= applySteps; ++k) {
    const std::string where = "apply killed before step " + std::to_string(k);
    SCOPED_TRACE(where);
    const std::string dir = tmp_.join(numbered("k", k));
    Layout l = prepare(dir, GetParam());
    ChildRun killed = runChild(applyArgs(l, k, "-"));
    ASSERT_EQ(killed.status, kKilledStatus) << killed.output;

    // Right after the kill: nothing torn, nothing outside the managed entries touched.
    checkWorkingFolder(l, true, where);
    EXPECT_EQ(unmanagedPart(snapshotTree(l.folder)), unmanaged_);
    const std::string phase = journalPhase(l);
    const bool complete = phase == "complete";
    EXPECT_TRUE(complete || !sawComplete) << "the journal went back from complete";
    // (Where replacing a file ends with a flush of its folder, one kill falls after the
    // "complete" journal; on Windows the replace is the last step, and the finished state is
    // the uninterrupted run above.)
    sawComplete = sawComplete || complete;

    // Keep the killed state, then kill the recovery at each of its own steps in turn.
    const std::string pristine = joinPath(dir, "pristine");
    copyTree(l.folder, pristine);
    Layout p = relocate(pristine);

    const std::string recoverCount = joinPath(dir, "recover-count");
    ChildRun recovered = runChild(recoverArgs(l, 0, recoverCount));
    ASSERT_EQ(recovered.status, 0) << recovered.output;
    checkRecovered(l, complete, where + ", recovered");
    const long recoverySteps = readHookCount(recoverCount);
    ASSERT_LT(recoverySteps, kMaxPoints);
    if (phase != "applying") {
      EXPECT_EQ(recoverySteps, 0) << "recovery without an unfinished journal changes nothing";
    }

    for (long j = 1; j <= recoverySteps; ++j) {
      const std::string again = where + ", recovery killed before step " + std::to_string(j);
      const std::string copy = joinPath(dir, numbered("j", j));
      copyTree(pristine, copy);
      Layout c = relocate(copy);
      ChildRun interrupted = runChild(recoverArgs(c, j, "-"));
      ASSERT_EQ(interrupted.status, kKilledStatus) << again << ": " << interrupted.output;
      ++recoveryKills;
      checkWorkingFolder(c, true, again);
      EXPECT_EQ(unmanagedPart(snapshotTree(c.folder)), unmanaged_) << again;

      Status second = recoverUpdate(c.folder, c.updaterDir);
      ASSERT_TRUE(second) << again << ": " << second.error().message();
      checkRecovered(c, complete, again + ", recovered again");
      ASSERT_TRUE(platform::removeAll(copy));
    }
    ASSERT_TRUE(platform::removeAll(dir));
    if (HasFatalFailure()) return;
  }
  std::printf("apply: %ld kill points; recovery: %ld kill points over all apply kills\n",
              applySteps, recoveryKills);
  RecordProperty("applyKillPoints", static_cast<int>(applySteps));
  RecordProperty("recoveryKillPoints", static_cast<int>(recoveryKills));
}

INSTANTIATE_TEST_SUITE_P(Folders, CrashTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "OneEntryNew" : "AllEntriesReplaced";
                         });

}  // namespace
}  // namespace lumaret

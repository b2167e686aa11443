// Power cuts during an update, during its recovery and during a fresh install. A killed process
// loses nothing that it wrote (the crash tests); a power cut also loses file data that was not
// yet flushed. A child process runs the real request or headless preparation, traces every
// mutating step and is killed right before step k; the test then applies the model below to
// what the trace says, runs recovery (the next request, or the preparation again) and checks
// what a user would be left with.
//
// The model:
// - File data: every file written since its last flush loses its unflushed bytes, in the worst
//   way. A file is only ever written whole right after it was created or truncated, so that is
//   the empty file. A "sync" flushes one file, a "sync-tree" every file below its folder. The
//   model follows a file through the renames of the file or of any folder above it.
// - Metadata (creations, renames, removals, truncations): ext4 and NTFS commit these in order
//   through their journals, so what survives is a prefix of them, and a rename is durable once
//   its folder was flushed. The model keeps every metadata step made before the cut. A cut that
//   loses the unflushed tail of them leaves the metadata of an earlier cut point, which the
//   loop covers too (with less data flushed, never more).
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/json.h"
#include "core/path.h"
#include "folder/validate.h"
#include "platform/platform.h"
#include "release/feed.h"
#include "support/feed_signing.h"
#include "support/folder_fixture.h"
#include "support/hook_trace.h"
#include "support/power_cut_model.h"
#include "support/support_links.h"
#include "support/support_process.h"
#include "support/support_tempdir.h"
#include "support/zip_package.h"

namespace lumaret {
namespace {

using testing::copyTree;
using testing::cutPower;
using testing::HookStep;
using testing::managedPart;
using testing::readHookCount;
using testing::readHookTrace;
using testing::snapshotTree;
using testing::TempDir;
using testing::TreeSnapshot;
using testing::unmanagedPart;

constexpr bool kWindows = kNativePathStyle == PathStyle::kWindows;
constexpr int kKilledStatus = kWindows ? 9 : 137;
// Far more than any run has; keeps every loop bounded even if counting went wrong.
constexpr long kMaxPoints = 1000;
constexpr char kPackageUrl[] = "https://release.test/extensions/lumaret-1.4.0.zip";

const std::string kBackup = R"({"vocabulary":[{"word":"猫","seen":3}],"note":"\u2028"})";

std::string childProgram() {
  auto self = platform::executablePath();
  EXPECT_TRUE(self);
  return joinPath(dirName(self ? *self : ""), kWindows ? "power_cut_child.exe" : "power_cut_child");
}

std::string numbered(std::string_view prefix, long n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

struct ChildRun {
  int status = -1;
  std::string output;
};

// Failures recorded so far in the running test, to tell which points failed.
int failuresSoFar() {
  const ::testing::TestResult* result =
      ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int n = 0;
  for (int i = 0; i < result->total_part_count(); ++i) {
    if (result->GetTestPartResult(i).failed()) ++n;
  }
  return n;
}

// ---- Fixture -----------------------------------------------------------------------------------

class PowerCutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const testing::FeedKey key = testing::makeFeedKey();
    publicKey_ = key.publicKeyBase64;
    // Same key (none) and permissions as the installed folder that writeExtensionFolder makes.
    testing::PackageSpec pkg;
    pkg.key = "";
    pkg.hostPermissions.reset();
    const std::string package = testing::buildPackage(pkg);
    feedFile_ = tmp_.write(
        "feed.json",
        testing::signedFeed(
            key, testing::releasePayload(pkg.revision, pkg.version, kPackageUrl, sha256Hex(package),
                                         static_cast<long long>(package.size()))));
    packageFile_ = tmp_.write("package.zip", package);
    backupFile_ = tmp_.write("backup.json", kBackup);
  }

  ChildRun runChild(const std::string& mode, long crashAt, const std::string& count,
                    const std::string& trace, const std::string& state, const std::string& folder) {
    std::vector<std::string> args{
        mode,  std::to_string(crashAt), count, trace, state, publicKey_, feedFile_, packageFile_,
        folder};
    if (mode == "update") args.push_back(backupFile_);
    platform::ProcessOptions options;
    options.mergeStderr = true;
    auto r = testing::runChild(childProgram(), args, options);
    EXPECT_TRUE(r) << r.error().message();
    return r ? ChildRun{r->exitCode, r->output} : ChildRun{};
  }

  TempDir tmp_;
  std::string publicKey_, feedFile_, packageFile_, backupFile_;
};

// ---- Update and recovery -----------------------------------------------------------------------

// An installed folder of the older release with the user's own files beside the managed
// entries and a backup of an earlier update in its working folder.
struct Installed {
  std::string dir, state, folder, updaterDir;
};

Installed install(const std::string& dir) {
  Installed i{dir, joinPath(dir, "state"), joinPath(dir, "Lumaret"), ""};
  i.updaterDir = joinPath(i.folder, ".lm-updater");
  testing::writeExtensionFolder(i.folder, "1.3.0", 6, "old");
  EXPECT_TRUE(platform::writeFile(joinPath(i.folder, "notes.txt"), "user notes", 0600));
  EXPECT_TRUE(platform::makeDirs(joinPath(i.updaterDir, "backup-1"), 0700));
  EXPECT_TRUE(platform::writeFile(joinPath(i.updaterDir, "backup-1/learning-data.json"),
                                  "{\"earlier\":true}", 0600));
  // Two older updates that left code copies: the update's own backup and backup-3 keep theirs,
  // so the update ends by removing the copy in backup-2.
  for (const char* name : {"backup-2", "backup-3"}) {
    const std::string dir = joinPath(i.updaterDir, name);
    testing::writeExtensionFolder(dir, "1.2.0", 5, name);
    EXPECT_TRUE(platform::writeFile(joinPath(dir, "learning-data.json"), name, 0600));
  }
  EXPECT_TRUE(platform::makeDirs(i.state, 0700));
  return i;
}

Installed relocate(const std::string& dir) {
  Installed i{dir, joinPath(dir, "state"), joinPath(dir, "Lumaret"), ""};
  i.updaterDir = joinPath(i.folder, ".lm-updater");
  return i;
}

// Phase of journal.json, "" when there is none. The journal is only ever replaced whole and
// flushed before its move, so a cut never leaves a torn one.
std::string journalPhase(const Installed& i) {
  const std::string path = joinPath(i.updaterDir, "journal.json");
  if (!platform::fileKind(path, false)) return "";
  auto text = platform::readFile(path);
  EXPECT_TRUE(text) << text.error().message();
  auto v = json::parse(text ? *text : "");
  EXPECT_TRUE(v && v->is_object() && v->contains("phase"))
      << "torn journal: " << (text ? *text : "");
  if (!v || !v->is_object() || !v->contains("phase")) return "<torn>";
  return (*v)["phase"].get<std::string>();
}

class PowerCutUpdate : public PowerCutTest {
 protected:
  void SetUp() override {
    PowerCutTest::SetUp();
    Installed reference = install(tmp_.join("reference"));
    const TreeSnapshot all = snapshotTree(reference.folder);
    old_ = managedPart(all);
    unmanaged_ = unmanagedPart(all);
    earlierBackup_ = snapshotTree(joinPath(reference.updaterDir, "backup-1"));
    prunedBackup_ = snapshotTree(joinPath(reference.updaterDir, "backup-2"));
    keptBackup_ = snapshotTree(joinPath(reference.updaterDir, "backup-3"));
  }

  // backup-2 while its code copy is being removed: its own data whole, and of the code copy
  // each entry whole or gone (a leftover being removed holds nothing but what it held).
  void checkPruning(const std::string& path) {
    for (const auto& [rel, what] : snapshotTree(path)) {
      const std::string top = rel.substr(0, rel.find('/'));
      std::string original = rel;
      if (top.starts_with(".pruning-")) original = rel.substr(std::string(".pruning-").size());
      auto known = prunedBackup_.find(original);
      EXPECT_TRUE(known != prunedBackup_.end() && known->second == what) << rel;
    }
    EXPECT_EQ(*platform::readFile(joinPath(path, "learning-data.json")), "backup-2");
    for (const auto& [rel, what] : managedPart(prunedBackup_)) {
      const std::string top = rel.substr(0, rel.find('/'));
      if (rel == top && platform::fileKind(joinPath(path, top), false)) {
        EXPECT_EQ(testing::subTree(snapshotTree(path), top), testing::subTree(prunedBackup_, top))
            << top;
      }
    }
  }

  // What must hold at any moment, right after a cut or after recovery: the user's files and the
  // earlier backup untouched, every learning-data.json whole, and a "complete" journal only
  // over the whole new release.
  void checkAnyMoment(const Installed& i, const std::string& where) {
    SCOPED_TRACE(where);
    const TreeSnapshot all = snapshotTree(i.folder);
    EXPECT_EQ(unmanagedPart(all), unmanaged_);
    if (journalPhase(i) == "complete") {
      EXPECT_EQ(managedPart(all), new_) << "a complete journal over damaged files";
    }
    auto entries = platform::listDir(i.updaterDir);
    if (!entries) return;  // a cut before the request created the working folder
    for (const platform::DirEntry& e : *entries) {
      const std::string path = joinPath(i.updaterDir, e.name);
      if (e.name == "backup-1") {
        EXPECT_EQ(snapshotTree(path), earlierBackup_);
      } else if (e.name == "backup-2") {
        checkPruning(path);
      } else if (e.name == "backup-3") {
        EXPECT_EQ(snapshotTree(path), keptBackup_);
      } else if (e.name.starts_with("backup-")) {
        const std::string data = joinPath(path, "learning-data.json");
        if (platform::fileKind(data, false)) {
          EXPECT_EQ(*platform::readFile(data), kBackup);
        }
      }
    }
  }

  // After recovery: the old entries, or the new ones once the journal said "complete".
  void checkRecovered(const Installed& i, bool complete, const std::string& where) {
    SCOPED_TRACE(where);
    checkAnyMoment(i, where);
    EXPECT_EQ(managedPart(snapshotTree(i.folder)), complete ? new_ : old_);
    EXPECT_EQ(journalPhase(i), complete ? "complete" : "");
  }

  // The next request: a status query, which recovers first.
  void recover(const Installed& i, const std::string& where) {
    ChildRun next = runChild("status", 0, "-", "-", i.state, i.folder);
    EXPECT_EQ(next.status, 0) << where << ": " << next.output;
    EXPECT_EQ(next.output, "ready") << where;
  }

  TreeSnapshot old_, new_, unmanaged_, earlierBackup_, prunedBackup_, keptBackup_;
};

TEST_F(PowerCutUpdate, EveryCutDuringUpdateOrRecoveryEndsInTheOldOrTheNewRelease) {
  // An undisturbed run tells how many steps there are and what the new release looks like.
  const std::string countFile = tmp_.join("count");
  Installed clean = install(tmp_.join("clean"));
  ChildRun done = runChild("update", 0, countFile, "-", clean.state, clean.folder);
  ASSERT_EQ(done.status, 0) << done.output;
  ASSERT_EQ(done.output, "checking downloading backing-up installing restart-required");
  new_ = managedPart(snapshotTree(clean.folder));
  ASSERT_NE(new_, old_);
  // The run ended by removing the oldest code copy: the cuts below cover that removal too.
  EXPECT_TRUE(managedPart(snapshotTree(joinPath(clean.updaterDir, "backup-2"))).empty());
  EXPECT_EQ(snapshotTree(joinPath(clean.updaterDir, "backup-3")), keptBackup_);
  const long steps = readHookCount(countFile);
  ASSERT_GT(steps, 20);
  ASSERT_LT(steps, kMaxPoints);

  long cutPoints = 0, recoveryCuts = 0, failedPoints = 0, swapPoints = 0;
  long emptied = 0, recoveryEmptied = 0;
  for (long k = 1; k <= steps; ++k) {
    const std::string where = numbered("power cut before update step ", k);
    SCOPED_TRACE(where);
    const int failuresBefore = failuresSoFar();
    const std::string point = tmp_.join(numbered("k", k));
    Installed i = install(joinPath(point, "cut"));
    const std::string trace = joinPath(i.dir, "trace");
    ChildRun killed = runChild("update", k, "-", trace, i.state, i.folder);
    ASSERT_EQ(killed.status, kKilledStatus) << killed.output;
    emptied += cutPower(trace, k);
    ++cutPoints;
    checkAnyMoment(i, where);
    const std::string phase = journalPhase(i);

    // Cuts during the recovery itself, wherever it has moves to undo: the recovery runs on a
    // copy of the cut folder and is cut at each of its own steps, then runs again. (Under Wine,
    // where each child costs about a second, only at every third point in the middle of the
    // swap; the crash tests kill recoveries at every point there.)
    const bool midSwap = phase == "applying" && managedPart(snapshotTree(i.folder)) != old_;
    if (phase == "applying" && (!testing::underWine() || (midSwap && swapPoints++ % 3 == 0))) {
      const std::string pristine = joinPath(point, "pristine");
      copyTree(i.dir, pristine);
      const std::string recoverCount = joinPath(point, "recover-count");
      Installed probe = relocate(joinPath(point, "probe"));
      copyTree(pristine, probe.dir);
      ChildRun counted = runChild("status", 0, recoverCount, "-", probe.state, probe.folder);
      ASSERT_EQ(counted.status, 0) << counted.output;
      const long recoverySteps = readHookCount(recoverCount);
      ASSERT_LT(recoverySteps, kMaxPoints);
      for (long j = 1; j <= recoverySteps; ++j) {
        const std::string again = where + numbered(", cut again before recovery step ", j);
        Installed c = relocate(joinPath(point, numbered("j", j)));
        copyTree(pristine, c.dir);
        const std::string recoveryTrace = joinPath(c.dir, "trace-recovery");
        ChildRun interrupted = runChild("status", j, "-", recoveryTrace, c.state, c.folder);
        ASSERT_EQ(interrupted.status, kKilledStatus) << again << ": " << interrupted.output;
        recoveryEmptied += cutPower(recoveryTrace, j);
        ++recoveryCuts;
        checkAnyMoment(c, again);
        recover(c, again);
        checkRecovered(c, false, again + ", recovered");
        ASSERT_TRUE(platform::removeAll(c.dir));
      }
    }

    recover(i, where);
    checkRecovered(i, phase == "complete", where + ", recovered");
    if (failuresSoFar() > failuresBefore) ++failedPoints;
    ASSERT_TRUE(platform::removeAll(point));
  }
  std::printf(
      "update: %ld power-cut points (%ld failed, %ld files emptied); recovery: %ld power-cut "
      "points (%ld files emptied)\n",
      cutPoints, failedPoints, emptied, recoveryCuts, recoveryEmptied);
  // Some cut must have taken data, or the model never saw a write and checked only the kills.
  EXPECT_GT(emptied, 0);
  RecordProperty("updateCutPoints", static_cast<int>(cutPoints));
  RecordProperty("recoveryCutPoints", static_cast<int>(recoveryCuts));
}

// ---- Fresh install -----------------------------------------------------------------------------

// The folder that config.json records, "" when there is no Config or no entry. The Config is
// written with atomicJSON, so a cut never leaves a torn one.
std::string recordedFolder(const std::string& state) {
  const std::string path = joinPath(state, "config.json");
  if (!platform::fileKind(path, false)) return "";
  auto text = platform::readFile(path);
  EXPECT_TRUE(text) << text.error().message();
  auto v = json::parse(text ? *text : "");
  EXPECT_TRUE(v && v->is_object()) << "torn config: " << (text ? *text : "");
  if (!v || !v->is_object() || !v->contains("roots") || !(*v)["roots"].is_object()) return "";
  const json::Value& roots = (*v)["roots"];
  EXPECT_EQ(roots.size(), 1u);
  return roots.empty() ? "" : roots.begin()->get<std::string>();
}

TEST_F(PowerCutTest, EveryCutDuringAFreshInstallLeavesNoRecordOrACompleteFolder) {
  const std::string countFile = tmp_.join("count");
  const std::string cleanChosen = tmp_.mkdir("clean/chosen");
  const std::string cleanState = tmp_.mkdir("clean/state");
  ChildRun done = runChild("install", 0, countFile, "-", cleanState, cleanChosen);
  ASSERT_EQ(done.status, 0) << done.output;
  const std::string cleanFolder = joinPath(cleanChosen, "Lumaret");
  ASSERT_EQ(recordedFolder(cleanState), cleanFolder);
  const TreeSnapshot fresh = snapshotTree(cleanFolder);
  ASSERT_TRUE(fresh.count("manifest.json"));
  const long steps = readHookCount(countFile);
  ASSERT_GT(steps, 10);
  ASSERT_LT(steps, kMaxPoints);

  long cutPoints = 0, failedPoints = 0, emptied = 0;
  for (long k = 1; k <= steps; ++k) {
    const std::string where = numbered("power cut before install step ", k);
    SCOPED_TRACE(where);
    const int failuresBefore = failuresSoFar();
    const std::string dir = tmp_.join(numbered("k", k));
    const std::string chosen = joinPath(dir, "chosen");
    const std::string state = joinPath(dir, "state");
    ASSERT_TRUE(platform::makeDirs(chosen, 0700));
    ASSERT_TRUE(platform::makeDirs(state, 0700));
    const std::string folder = joinPath(chosen, "Lumaret");
    const std::string trace = joinPath(dir, "trace");
    ChildRun killed = runChild("install", k, "-", trace, state, chosen);
    ASSERT_EQ(killed.status, kKilledStatus) << killed.output;
    emptied += cutPower(trace, k);
    ++cutPoints;

    const std::string recorded = recordedFolder(state);
    if (!recorded.empty()) {
      EXPECT_EQ(recorded, folder);
      EXPECT_EQ(snapshotTree(folder), fresh) << "a recorded folder that is not complete";
      EXPECT_TRUE(validateRoot(folder));
    }

    // Running the preparation again completes the installation.
    ChildRun again = runChild("install", 0, "-", "-", state, chosen);
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(recordedFolder(state), folder);
    EXPECT_EQ(snapshotTree(folder), fresh);
    if (failuresSoFar() > failuresBefore) ++failedPoints;
    ASSERT_TRUE(platform::removeAll(dir));
  }
  std::printf("fresh install: %ld power-cut points (%ld failed, %ld files emptied)\n", cutPoints,
              failedPoints, emptied);
  EXPECT_GT(emptied, 0);
  RecordProperty("installCutPoints", static_cast<int>(cutPoints));
}

}  // namespace
}  // namespace lumaret

// The host replacing itself, run in a child process (programs/replace_child.cpp) on a real state
// directory whose copies are a stand-in helper (programs/helper_stub.cpp): what a finished
// replacement leaves, what every refusal leaves untouched, and, killed before each of its steps
// with and without the loss of unflushed data, that every host manifest still names a
// complete program that starts and reports its version.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/json.h"
#include "core/path.h"
#include "folder/durable.h"
#include "platform/platform.h"
#include "selfupdate/host_copies.h"
#include "selfupdate/self_update.h"
#include "support/hook_trace.h"
#include "support/power_cut_model.h"
#include "support/support_process.h"
#include "support/support_tempdir.h"

namespace lumaret {
namespace {

using testing::TempDir;

constexpr bool kWindows = kNativePathStyle == PathStyle::kWindows;
constexpr int kKilledStatus = kWindows ? 9 : 137;
// Far more than any run has; keeps every loop bounded even if counting went wrong.
constexpr long kMaxPoints = 200;

std::string siblingProgram(std::string_view name) {
  auto self = platform::executablePath();
  EXPECT_TRUE(self);
  std::string file(name);
  if (kWindows) file += ".exe";
  return joinPath(dirName(self ? *self : ""), file);
}

struct ChildRun {
  int status = -1;
  std::string output;
};

class ReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto stub = platform::readFile(siblingProgram("helper_stub"));
    ASSERT_TRUE(stub);
    old_ = *stub + "\nSTUB-MODE:old";
    new_ = *stub + "\nSTUB-MODE:new";
    newFile_ = tmp_.write("download.bin", new_);
    // The browsers' manifests (POSIX) are looked for below this folder, in the child too.
    ASSERT_TRUE(platform::setEnvVar("XDG_CONFIG_HOME", tmp_.join("config")));
    install(joinPath(tmp_.path(), "state"), "1.0.0", old_);
  }
  void TearDown() override { (void)platform::setEnvVar("XDG_CONFIG_HOME", ""); }

  /// A state directory as the installer leaves it: one copy, its manifest, and on POSIX the
  /// manifest copy of one browser.
  void install(const std::string& state, std::string_view version, const std::string& bytes) {
    state_ = state;
    ASSERT_TRUE(platform::makeDirs(state_, 0700));
    const std::string copy = joinPath(state_, hostCopyName(version));
    ASSERT_TRUE(platform::writeFile(copy, bytes, 0700));
    json::Value manifest = json::Value::object();
    manifest["allowed_origins"] =
        json::Value::array({"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"});
    manifest["description"] = "Lumaret official website updater";
    manifest["name"] = std::string(kNativeHostName);
    manifest["path"] = copy;
    manifest["type"] = "stdio";
    const std::string text = json::encode(manifest, true);
    ASSERT_TRUE(platform::writeFile(stateManifestPath(state_), text, 0600));
    manifests_ = {stateManifestPath(state_)};
    if (!kWindows) {
      const std::string browser = browserManifestPath(tmp_.join("config"), {"chromium", true});
      ASSERT_TRUE(platform::makeDirs(dirName(browser), 0700));
      ASSERT_TRUE(platform::writeFile(browser, text, 0600));
      manifests_.insert(manifests_.begin(), browser);
    }
  }

  ChildRun runChild(long crashAt, const std::string& count, const std::string& trace,
                    const std::string& offered, const std::string& sha = "") {
    std::vector<std::string> args{
        std::to_string(crashAt), count, trace, state_, newFile_, "1.0.0", offered};
    if (!sha.empty()) args.push_back(sha);
    platform::ProcessOptions options;
    options.mergeStderr = true;
    auto r = testing::runChild(siblingProgram("replace_child"), args, options);
    EXPECT_TRUE(r) << r.error().message();
    return r ? ChildRun{r->exitCode, r->output} : ChildRun{};
  }

  /// The program each manifest names, in manifests_ order.
  std::vector<std::string> named() {
    std::vector<std::string> out;
    for (const std::string& m : manifests_) {
      auto program = manifestProgram(m);
      EXPECT_TRUE(program) << m << ": " << (program ? "" : program.error().message());
      out.push_back(program ? *program : "");
    }
    return out;
  }

  /// Every manifest names a complete copy (the old program or the new one, byte for byte, under
  /// its version's name) that starts and reports that version. Returns how many name the new.
  int checkRegistered(const std::string& where) {
    SCOPED_TRACE(where);
    int onNew = 0;
    for (const std::string& program : named()) {
      auto bytes = platform::readFile(program);
      EXPECT_TRUE(bytes) << program;
      if (!bytes) continue;
      const std::string name = baseName(program);
      if (*bytes == new_) {
        EXPECT_EQ(name, hostCopyName("1.0.1"));
        ++onNew;
      } else {
        EXPECT_TRUE(*bytes == old_)
            << program << " is neither program (" << bytes->size() << " bytes)";
        EXPECT_EQ(name, hostCopyName("1.0.0"));
      }
      platform::ProcessOptions options;
      options.timeLimit = std::chrono::milliseconds(60'000);
      auto ran = platform::runProcess(program, {"--version"}, options);
      EXPECT_TRUE(ran && ran->exitCode == 0) << program;
      if (ran) {
        EXPECT_EQ(ran->output, versionLine(*copyVersion(name)) + "\n");
      }
    }
    return onNew;
  }

  /// The host copies in the state directory.
  std::vector<std::string> copies() {
    std::vector<std::string> out;
    auto entries = platform::listDir(state_);
    EXPECT_TRUE(entries);
    for (const auto& e : entries ? *entries : std::vector<platform::DirEntry>{}) {
      if (isHostCopyName(e.name)) out.push_back(e.name);
    }
    return out;
  }

  void expectReplaced(const std::string& where) {
    SCOPED_TRACE(where);
    EXPECT_EQ(checkRegistered(where), static_cast<int>(manifests_.size()));
    EXPECT_EQ(copies(), std::vector<std::string>{hostCopyName("1.0.1")});
  }

  void expectUntouched(const std::vector<std::string>& before) {
    EXPECT_EQ(named(), before);
    EXPECT_EQ(copies(), std::vector<std::string>{baseName(before.back())});
  }

  TempDir tmp_;
  std::string old_, new_, newFile_, state_;
  std::vector<std::string> manifests_;
};

TEST_F(ReplaceTest, NewerProgramBecomesTheRegisteredHostAndTheOldCopyGoes) {
  ChildRun run = runChild(0, "-", "-", "1.0.1");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "replaced");
  expectReplaced("after the replacement");
  // The state directory's manifest keeps every other member as the installer wrote it.
  auto text = platform::readFile(stateManifestPath(state_));
  ASSERT_TRUE(text);
  EXPECT_NE(
      text->find(
          "\"allowed_origins\": [\n    \"chrome-extension://abcdefghijklmnopabcdefghijklmnop/\""),
      std::string::npos)
      << *text;

  run = runChild(0, "-", "-", "1.0.1");
  EXPECT_EQ(run.output, "already-registered");
  expectReplaced("after a second run");
}

TEST_F(ReplaceTest, ALeftoverCopyIsUsedOnlyWhenItIsTheOfferedProgram) {
  // An interrupted run, or anyone who can write the state directory, left a program under the
  // offered copy's name that answers --version as that version would, but is not the program
  // the signed feed names: it is written over, never registered.
  const std::string leftover = joinPath(state_, hostCopyName("1.0.1"));
  ASSERT_TRUE(platform::writeFile(leftover, old_ + "\nSTUB-MODE:left over", 0700));
  ChildRun run = runChild(0, "-", "-", "1.0.1");
  EXPECT_EQ(run.output, "replaced");
  expectReplaced("after a leftover copy");
}

TEST_F(ReplaceTest, RefusalsChangeNothing) {
  const std::vector<std::string> before = named();
  struct Case {
    const char* name;
    std::string offered;
    std::string sha;
    std::string stubMode;  // appended to the offered program
    std::string output;    // exactly, or the start of an error
  };
  const std::string wrongSha(64, 'a');
  const std::vector<Case> cases = {
      {"same version", "1.0.0", "", "", "not-newer"},
      {"lower version", "0.9.9", "", "", "not-newer"},
      {"version not copyable", "1.0.1-beta", "", "", "not-newer"},
      {"wrong SHA-256", "1.0.1", wrongSha, "", "error: 下载的更新助手与官方签名记录不符"},
      {"reports another version", "1.0.1", "", "version=1.0.2",
       "error: 新的更新助手未能启动或未报告 1.0.1 版"},
      {"fails to start", "1.0.1", "", "fail", "error: 新的更新助手未能启动或未报告 1.0.1 版"},
      {"never answers", "1.0.1", "", "hang", "error: run "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.stubMode.empty()) {
      newFile_ = tmp_.write("download.bin", new_ + "\nSTUB-MODE:" + c.stubMode);
    }
    ChildRun run = runChild(0, "-", "-", c.offered, c.sha);
    EXPECT_TRUE(run.output.starts_with(c.output)) << run.output;
    EXPECT_EQ(run.status, c.output.starts_with("error") ? 1 : 0);
    expectUntouched(before);
    newFile_ = tmp_.write("download.bin", new_);
  }
}

TEST_F(ReplaceTest, RegisteredNewerCopyAndHeldLockStopTheReplacement) {
  // Another host replaced first: the manifests name 1.0.2 already.
  TempDir other;
  install(other.join("state"), "1.0.2", old_);
  const std::vector<std::string> before = named();
  ChildRun run = runChild(0, "-", "-", "1.0.1");
  EXPECT_EQ(run.output, "already-registered");
  expectUntouched(before);

  // Another replacement runs now.
  auto held = lockFile(joinPath(state_, kReplaceLockName));
  ASSERT_TRUE(held);
  run = runChild(0, "-", "-", "1.0.3");
  EXPECT_EQ(run.output, "busy");
  expectUntouched(before);
}

TEST_F(ReplaceTest, EveryKillAndPowerCutLeavesAWorkingRegisteredHost) {
#ifndef LUMARET_TEST_HOOKS
  GTEST_SKIP() << "needs a build with the test hooks";
#endif
  const std::string count = tmp_.join("count");
  ChildRun full = runChild(0, count, "-", "1.0.1");
  ASSERT_EQ(full.output, "replaced");
  const long points = testing::readHookCount(count);
  ASSERT_GT(points, 0);
  ASSERT_LT(points, kMaxPoints);

  int sawNew = 0;
  int emptied = 0;
  for (long k = 1; k <= points; ++k) {
    TempDir run;
    install(run.join("state"), "1.0.0", old_);
    const std::string trace = run.join("trace");
    ChildRun killed = runChild(k, "-", trace, "1.0.1");
    ASSERT_EQ(killed.status, kKilledStatus) << "step " << k << ": " << killed.output;
    const std::string where = "killed before step " + std::to_string(k);
    (void)checkRegistered(where);
    emptied += testing::cutPower(trace, k);
    sawNew += checkRegistered(where + ", then the power cut") > 0 ? 1 : 0;

    ChildRun again = runChild(0, "-", "-", "1.0.1");
    EXPECT_TRUE(again.output == "replaced" || again.output == "completed" ||
                again.output == "already-registered")
        << where << ": " << again.output;
    expectReplaced(where + ", then run again");
    if (::testing::Test::HasFailure()) break;  // one broken point is enough to read
  }
  // The loop saw both sides: cuts that lost written data, and cuts after a manifest moved on.
  EXPECT_GT(emptied, 0);
  EXPECT_GT(sawNew, 0);
}

}  // namespace
}  // namespace lumaret

// The durable primitives and the state directory, on real temporary folders.
#include "folder/durable.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/path.h"
#include "core/texts.h"
#include "platform/platform.h"
#include "support/support_env.h"
#include "support/support_tempdir.h"

namespace lumaret {
namespace {

using testing::TempDir;

// Names in `dir` that start with ".write-".
int countTemporaries(const std::string& dir) {
  // A folder that can't be listed would count as 0, just what the callers hope for, so the EXPECT
  // below marks the test as failed in that case.
  int n = 0;
  auto entries = platform::listDir(dir);
  EXPECT_TRUE(entries);
  if (entries) {
    for (const auto& e : *entries) n += e.name.starts_with(".write-") ? 1 : 0;
  }
  return n;
}

TEST(AtomicWrite, ReplacesCompletelyAndLeavesNoTemporary) {
  TempDir dir;
  std::string target = dir.write("data.json", std::string(5000, 'o'));
  // Three bytes over 5000: any rest of the old content would show in the comparison.
  ASSERT_TRUE(atomicWrite(target, "new", 0600));
  EXPECT_EQ(dir.read("data.json"), "new");
  // The explicit length 3 is needed because the literal begins with a NUL byte, where a plain C
  // string would end. The bytes must come back as they are, with no line-end conversion.
  ASSERT_TRUE(atomicWrite(dir.join("fresh.bin"), std::string("\0\r\n", 3), 0700));
  EXPECT_EQ(dir.read("fresh.bin"), std::string("\0\r\n", 3));
  EXPECT_EQ(countTemporaries(dir.path()), 0);
}

TEST(AtomicWrite, LargeDataArrivesWholeAndInPlace) {
  // Large files go to the disk in parts of several MiB: every byte must still land at its own
  // offset. Bytes that never repeat in step with a part show a part written twice or misplaced.
  TempDir dir;
  // 17 MiB plus 12345 bytes, so the data doesn't end on a whole MiB and the last part is a short
  // one.
  std::string data(17 * 1024 * 1024 + 12345, '\0');
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::minstd_rand next(23);
  for (char& c : data) c = static_cast<char>(next() >> 8);
  ASSERT_TRUE(atomicWrite(dir.join("big.json"), data, 0600));
  // A plain == inside EXPECT_TRUE, since EXPECT_EQ would print both 17 MiB strings on a failure.
  EXPECT_TRUE(dir.read("big.json") == data);
  EXPECT_EQ(countTemporaries(dir.path()), 0);
}

TEST(AtomicWrite, MissingDirectoryFailsAndCreatesNothing) {
  TempDir dir;
  auto st = atomicWrite(dir.join("missing/data.json"), "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().isNotFound()) << st.error().message();
  EXPECT_FALSE(dir.exists("missing"));
  // The existing parent must stay empty too: no temporary file may be left one level up.
  EXPECT_TRUE(platform::listDir(dir.path())->empty());
}

TEST(AtomicWrite, FailedReplaceKeepsTargetAndRemovesTemporary) {
  TempDir dir;
  // A non-empty directory cannot be replaced by a file: the move itself fails.
  dir.write("target/inside", "keep");
  auto st = atomicWrite(dir.join("target"), "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(dir.read("target/inside"), "keep");
  EXPECT_EQ(countTemporaries(dir.path()), 0);
}

TEST(ReadJSON, MissingFileIsNotFoundEmptyFileIsDecodeError) {
  TempDir dir;
  // Counts the runs of the decoder. It has to stay 0, because a missing file and an empty one both
  // fail before there is a value to hand over.
  int calls = 0;
  auto decode = [&](const json::Value&) {
    ++calls;
    return ok();
  };
  auto missing = readJSON(dir.join("config.json"), decode);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotFound());

  dir.write("empty.json", "");
  auto empty = readJSON(dir.join("empty.json"), decode);
  ASSERT_FALSE(empty);
  EXPECT_FALSE(empty.error().isNotFound());
  EXPECT_EQ(calls, 0);

  // The key is matched without regard to case ("ROOTS" fills roots), and the unknown key "other"
  // is no error.
  dir.write("ok.json", R"({"ROOTS": {"a": "b"}, "other": 1})");
  Config c;
  ASSERT_TRUE(
      readJSON(dir.join("ok.json"), [&](const json::Value& v) { return configFromJson(v, c); }));
  ASSERT_TRUE(c.roots);
  EXPECT_EQ(c.roots->at("a"), "b");

  // Valid JSON of the wrong shape, an array where an object belongs: the decoder's own failure
  // must come back through readJSON.
  dir.write("wrong.json", R"({"roots": ["a"]})");
  Config w;
  EXPECT_FALSE(
      readJSON(dir.join("wrong.json"), [&](const json::Value& v) { return configFromJson(v, w); }));
}

TEST(AtomicJSON, ConfigIsWrittenSortedIndentedWithoutFinalLineFeed) {
  TempDir dir;
  Config c;
  // The entries are given with "p" before "a", yet the file must list "a" first. Each single
  // backslash of the Windows path becomes two in the file, which takes four in the literal below,
  // while the Chinese character is written unescaped.
  c.roots = std::map<std::string, std::string>{
      {"pppppppppppppppppppppppppppppppp", "C:\\Users\\张\\Lumaret"},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "/home/u/Lumaret"}};
  ASSERT_TRUE(atomicJSON(dir.join("config.json"), configToJson(c)));
  EXPECT_EQ(dir.read("config.json"),
            "{\n"
            "  \"roots\": {\n"
            "    \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\": \"/home/u/Lumaret\",\n"
            "    \"pppppppppppppppppppppppppppppppp\": \"C:\\\\Users\\\\张\\\\Lumaret\"\n"
            "  }\n"
            "}");
  Config back;
  ASSERT_TRUE(readJSON(dir.join("config.json"),
                       [&](const json::Value& v) { return configFromJson(v, back); }));
  EXPECT_EQ(back.roots, c.roots);

  Config none;
  // Roots that were never set are written as null; the key isn't left out.
  EXPECT_EQ(json::encode(configToJson(none), false), R"({"roots":null})");
}

TEST(StateDir, OverrideIsUsedAsWrittenAndCreatedWithParents) {
  TempDir dir;
  // The doubled separator shows whether the path is tidied: it must come back unchanged, although
  // the folder it creates is a/b/c.
  std::string override =
      dir.join("a/b") + (kNativePathStyle == PathStyle::kWindows ? "\\\\c" : "//c");
  StateDir sd = stateDir(override);
  EXPECT_FALSE(sd.error);
  EXPECT_EQ(sd.path, override);
  EXPECT_EQ(*platform::fileKind(dir.join("a/b/c"), false), platform::FileKind::kDirectory);

  // A file in the way: the path comes back together with the creation error.
  dir.write("file", "");
  StateDir bad = stateDir(dir.join("file/state"));
  EXPECT_EQ(bad.path, dir.join("file/state"));
  EXPECT_TRUE(bad.error);
}

TEST(StateDir, RelativeOverrideAndDefaultBase) {
  TempDir dir;
  // Relative paths resolve against the current directory, which a test cannot move portably;
  // a relative override below a unique name keeps the test from touching anything else.
  std::string name = baseName(dir.path()) + "-rel/state";
  StateDir sd = stateDir(name);
  EXPECT_FALSE(sd.error);
  EXPECT_EQ(sd.path, name);
  EXPECT_EQ(*platform::fileKind(name, false), platform::FileKind::kDirectory);
  // This folder lies below the current directory, outside the TempDir, so the test has to remove
  // it itself.
  EXPECT_TRUE(platform::removeAll(baseName(dir.path()) + "-rel"));

  const char* baseVar = kNativePathStyle == PathStyle::kWindows ? "LOCALAPPDATA" : "XDG_DATA_HOME";
  {
    testing::ScopedEnv base(baseVar, dir.path());
    // An empty override selects the default: the platform's base folder with "Lumaret Updater"
    // below it.
    StateDir def = stateDir("");
    EXPECT_FALSE(def.error);
    EXPECT_EQ(def.path, dir.join("Lumaret Updater"));
    EXPECT_EQ(*platform::fileKind(def.path, false), platform::FileKind::kDirectory);
  }
  if (kNativePathStyle == PathStyle::kWindows) {
    testing::ScopedEnv unset("LOCALAPPDATA", "");
    EXPECT_EQ(platform::defaultStateBase(), "");
  } else {
    testing::ScopedEnv xdg("XDG_DATA_HOME", "");
    testing::ScopedEnv home("HOME", dir.path());
    EXPECT_EQ(platform::defaultStateBase(), dir.join(".local/share"));
    // This hides the HOME set two lines above. The two objects end in reverse order, so the outer
    // one is the last to restore the variable.
    testing::ScopedEnv noHome("HOME", "");
    EXPECT_EQ(platform::defaultStateBase(), "");
  }
}

// Without an absolute base the state directory is an error, not a folder relative to wherever
// the program was started; nothing is created.
TEST(StateDir, NoAbsoluteBaseIsAnError) {
  TempDir dir;
  const bool windows = kNativePathStyle == PathStyle::kWindows;
  const std::string relative = baseName(dir.path()) + "-base";
  // Each inner list is one complete environment to try. An unset base and a relative one are both
  // refused, and on POSIX the XDG_DATA_HOME and HOME values are bad together, so that neither can
  // stand in for the other. "~" counts as relative, as it isn't expanded.
  std::vector<std::vector<std::pair<const char*, std::string>>> settings;
  if (windows) {
    settings = {{{"LOCALAPPDATA", ""}}, {{"LOCALAPPDATA", relative}}};
  } else {
    settings = {{{"XDG_DATA_HOME", ""}, {"HOME", ""}},
                {{"XDG_DATA_HOME", relative}, {"HOME", relative}},
                {{"XDG_DATA_HOME", ""}, {"HOME", "~"}}};
  }
  for (const auto& vars : settings) {
    // Holds the overrides through pointers so that they last until the end of this round, after
    // the checks, and are gone before the next environment is set.
    std::vector<std::unique_ptr<testing::ScopedEnv>> set;
    for (const auto& [name, value] : vars) {
      set.push_back(std::make_unique<testing::ScopedEnv>(name, value));
    }
    StateDir sd = stateDir("");
    ASSERT_TRUE(sd.error) << vars.front().second << " -> " << sd.path;
    EXPECT_EQ(sd.error->message(),
              windows ? text::kStateDirUnknownWindows : text::kStateDirUnknownPosix);
    EXPECT_FALSE(stateDirPath(""));
  }
  // Checks both places a wrong fallback would create: the relative base itself, and the program's
  // folder directly in the current directory.
  EXPECT_FALSE(platform::fileKind(relative, false));
  EXPECT_FALSE(platform::fileKind("Lumaret Updater", false));
}

TEST(FolderLockPath, IsTheDigestOfTheFolderText) {
  // The name is 64 lower-case hex digits and ".lock", the form that isFolderLockName must accept
  // for the uninstaller to remove the file. Changing how it is made would also make the program
  // look for its locks under other names.
  EXPECT_EQ(
      folderLockPath("state", ""),
      joinPath("state", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855.lock"));
}

}  // namespace
}  // namespace lumaret

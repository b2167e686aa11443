// Files, folders and paths of the platform layer, on real temporary folders.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "core/path.h"
#include "platform/platform.h"
#include "support/support_env.h"
#include "support/support_links.h"
#include "support/support_tempdir.h"

namespace lumaret::platform {
namespace {

using testing::kOnWindows;
using testing::TempDir;

std::vector<std::string> names(const std::vector<DirEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST(PlatformFiles, ListDirSortsByBytesAndReportsKindsWithoutFollowingLinks) {
  TempDir dir;
  dir.write("b", "");
  dir.write("Zeta", "");  // byte order, not the case-insensitive order of Windows
  dir.write("a.txt", "");
  dir.write("\xC3\xA9", "");  // é sorts after every ASCII name
  dir.mkdir("a");
  ASSERT_TRUE(testing::makeSymlink(dir.join("a"), dir.join("link-dir"), true));
  bool fileLink = testing::linksVisible(false);
  if (fileLink) {
    ASSERT_TRUE(testing::makeSymlink(dir.join("b"), dir.join("link-file"), false));
  }
  bool fifo = testing::makeFifo(dir.join("pipe"));

  auto entries = listDir(dir.path());
  ASSERT_TRUE(entries) << entries.error().message();
  std::vector<std::string> want = {"Zeta", "a", "a.txt", "b", "link-dir"};
  if (fileLink) want.push_back("link-file");
  if (fifo) want.push_back("pipe");
  want.push_back("\xC3\xA9");
  EXPECT_EQ(names(*entries), want);
  for (const auto& e : *entries) {
    FileKind expected = FileKind::kRegular;
    if (e.name == "a") expected = FileKind::kDirectory;
    if (e.name.starts_with("link-")) expected = FileKind::kSymlink;
    if (e.name == "pipe") expected = FileKind::kOther;
    EXPECT_EQ(e.kind, expected) << e.name;
    auto kind = fileKind(dir.join(e.name), false);
    ASSERT_TRUE(kind) << kind.error().message();
    EXPECT_EQ(*kind, expected) << e.name;
  }
  EXPECT_EQ(*fileKind(dir.join("link-dir"), true), FileKind::kDirectory);
  if (fileLink) {
    EXPECT_EQ(*fileKind(dir.join("link-file"), true), FileKind::kRegular);
  }
}

TEST(PlatformFiles, MissingPathsAreRecognisableAsNotFound) {
  TempDir dir;
  std::string missing = dir.join("missing");
  auto kind = fileKind(missing, false);
  ASSERT_FALSE(kind);
  EXPECT_TRUE(kind.error().isNotFound());
  // The message names the operation and the path.
  EXPECT_NE(kind.error().message().find(missing + ": "), std::string::npos)
      << kind.error().message();
  auto listing = listDir(missing);
  ASSERT_FALSE(listing);
  EXPECT_TRUE(listing.error().isNotFound());
  auto data = readFile(missing);
  ASSERT_FALSE(data);
  EXPECT_TRUE(data.error().isNotFound());
  auto canonical = canonicalPath(missing);
  ASSERT_FALSE(canonical);
  EXPECT_TRUE(canonical.error().isNotFound());
  // Below a regular file.
  dir.write("file", "x");
  auto below = readFile(dir.join("file/x"));
  ASSERT_FALSE(below);
  EXPECT_TRUE(below.error().isNotFound()) << below.error().message();
}

TEST(PlatformFiles, WriteAndReadKeepEveryByte) {
  TempDir dir;
  std::string bytes("a\r\nb\n\0c\x1a\xff", 10);
  ASSERT_TRUE(writeFile(dir.join("f"), bytes, 0644));
  EXPECT_EQ(dir.read("f"), bytes);
  ASSERT_TRUE(writeFile(dir.join("f"), "short", 0644));  // truncates
  EXPECT_EQ(dir.read("f"), "short");
  auto big = std::string(300'000, 'z');
  ASSERT_TRUE(writeFile(dir.join("big"), big, 0600));
  EXPECT_EQ(dir.read("big"), big);
}

TEST(PlatformFiles, MakeDirAndMakeDirs) {
  TempDir dir;
  ASSERT_TRUE(makeDir(dir.join("one"), 0700));
  auto again = makeDir(dir.join("one"), 0700);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(SysKind::kExists)) << again.error().message();
  auto noParent = makeDir(dir.join("none/two"), 0700);
  ASSERT_FALSE(noParent);
  EXPECT_TRUE(noParent.error().isNotFound());

  ASSERT_TRUE(makeDirs(dir.join("x/y/z"), 0700));
  EXPECT_EQ(*fileKind(dir.join("x/y/z"), false), FileKind::kDirectory);
  EXPECT_TRUE(makeDirs(dir.join("x/y"), 0700));  // existing: success
  dir.write("file", "");
  EXPECT_FALSE(makeDirs(dir.join("file"), 0700));
  EXPECT_FALSE(makeDirs(dir.join("file/sub"), 0700));
}

TEST(PlatformFiles, UniqueDirsAndTempFilesGetFreshNames) {
  TempDir dir;
  auto a = makeUniqueDir(dir.path(), ".lm-stage-", 0700);
  auto b = makeUniqueDir(dir.path(), ".lm-stage-", 0700);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(dirName(*a), dir.path());
  std::string name = baseName(*a);
  ASSERT_TRUE(name.starts_with(".lm-stage-"));
  EXPECT_EQ(name.find_first_not_of("0123456789", 10), std::string::npos) << name;

  auto t = createTempFile(dir.path(), ".write-");
  ASSERT_TRUE(t) << t.error().message();
  TempFile& file = **t;
  EXPECT_TRUE(baseName(file.path()).starts_with(".write-"));
  ASSERT_TRUE(file.setMode(0600));
  ASSERT_TRUE(file.write("abc"));
  ASSERT_TRUE(file.write("def"));
  ASSERT_TRUE(file.sync());
  ASSERT_TRUE(file.close());
  EXPECT_TRUE(file.close());  // idempotent
  EXPECT_FALSE(file.write("late"));
  EXPECT_EQ(*readFile(file.path()), "abcdef");

  auto missingDir = createTempFile(dir.join("missing"), ".write-");
  ASSERT_FALSE(missingDir);
  EXPECT_TRUE(missingDir.error().isNotFound());
}

TEST(PlatformFiles, RenameAndReplace) {
  TempDir dir;
  dir.write("a", "new");
  dir.write("b", "old");
  ASSERT_TRUE(replaceFile(dir.join("a"), dir.join("b")));
  EXPECT_EQ(dir.read("b"), "new");
  EXPECT_FALSE(dir.exists("a"));

  dir.mkdir("d1/inner");
  dir.write("d2/x", "");
  EXPECT_FALSE(renamePath(dir.join("d1"), dir.join("d2")));  // non-empty target directory
  ASSERT_TRUE(renamePath(dir.join("d1"), dir.join("d3")));
  EXPECT_EQ(*fileKind(dir.join("d3/inner"), false), FileKind::kDirectory);

  auto missing = renamePath(dir.join("nothing"), dir.join("z"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotFound());
  // A NUL inside a path is refused before anything moves.
  EXPECT_FALSE(replaceFile(dir.join("b") + std::string(1, '\0') + "x", dir.join("c")));
  EXPECT_FALSE(replaceFile(dir.join("b"), dir.join("c") + std::string(1, '\0')));
  EXPECT_EQ(dir.read("b"), "new");
}

TEST(PlatformFiles, RemovePathAndRemoveAllNeverFollowLinks) {
  TempDir dir;
  dir.write("outside/keep.txt", "keep");
  dir.write("tree/a/b/c.txt", "c");
  dir.mkdir("tree/empty");
  // Wine deletes through links, so there the tree holds none.
  bool links = !testing::underWine();
  if (links) {
    ASSERT_TRUE(testing::makeSymlink(dir.join("outside"), dir.join("tree/a/link"), true));
    ASSERT_TRUE(testing::makeSymlink(dir.join("outside/keep.txt"), dir.join("tree/flink"), false));
    ASSERT_TRUE(removePath(dir.join("tree/flink")));
    EXPECT_EQ(dir.read("outside/keep.txt"), "keep");
  }

  EXPECT_FALSE(removePath(dir.join("tree/a")));  // not empty
  ASSERT_TRUE(removePath(dir.join("tree/empty")));

  auto removed = removeAll(dir.join("tree"));
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(dir.exists("tree"));
  EXPECT_EQ(dir.read("outside/keep.txt"), "keep");
  EXPECT_TRUE(removeAll(dir.join("tree")));  // nothing there: success
  EXPECT_TRUE(removeAll(dir.join("outside/keep.txt/below")));

  auto gone = removePath(dir.join("tree"));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().isNotFound());
}

// A tree can be deeper than any path the system takes in one call: each chain below stays
// within the limit (PATH_MAX on Linux), and moves stack them into one tree whose deepest
// paths are far longer. Removal must neither recurse nor need those long paths.
TEST(PlatformFiles, RemoveAllTakesATreeDeeperThanTheLongestPath) {
  if (kOnWindows) GTEST_SKIP() << "Wine maps every path to one POSIX path, so none can be longer";
  TempDir dir;
  std::string chain = "d";
  for (int i = 1; i < 1000; ++i) chain += "/d";
  for (const char* top : {"a", "b", "c"}) {
    ASSERT_TRUE(makeDirs(dir.join(std::string(top) + "/" + chain), 0700));
    ASSERT_TRUE(writeFile(dir.join(std::string(top) + "/" + chain + "/f"), top, 0644));
    ASSERT_TRUE(writeFile(dir.join(std::string(top) + "/d/g"), top, 0644));
  }
  ASSERT_TRUE(renamePath(dir.join("c"), dir.join("b/" + chain + "/c")));
  ASSERT_TRUE(renamePath(dir.join("b"), dir.join("a/" + chain + "/b")));
  ASSERT_GT(dir.join("a/" + chain + "/b/" + chain + "/c/" + chain + "/f").size(), 6000u);

  auto removed = removeAll(dir.join("a"));
  ASSERT_TRUE(removed) << removed.error().message().substr(0, 300);
  EXPECT_FALSE(dir.exists("a"));
  EXPECT_TRUE(listDir(dir.path())->empty());
}

TEST(PlatformFiles, CanonicalPathResolvesLinksAndAbsolutePathIsLexical) {
  TempDir dir;
  dir.write("real/file", "");
  ASSERT_TRUE(testing::makeSymlink(dir.join("real"), dir.join("alias"), true));
  auto viaLink = canonicalPath(dir.join("alias/file"));
  ASSERT_TRUE(viaLink) << viaLink.error().message();
  EXPECT_EQ(*viaLink, dir.join("real/file"));
  EXPECT_EQ(*canonicalPath(dir.path()), dir.path());

  auto abs = absolutePath(dir.join("real/../nowhere/x"));
  ASSERT_TRUE(abs);
  EXPECT_EQ(*abs, dir.join("nowhere/x"));
  auto rel = absolutePath("some/rel");
  ASSERT_TRUE(rel);
  EXPECT_TRUE(isAbsolutePath(*rel));
  EXPECT_TRUE(rel->ends_with(joinPath("some", "rel"))) << *rel;
  auto cwd = absolutePath("");
  ASSERT_TRUE(cwd);
  EXPECT_EQ(joinPath(*cwd, "some/rel"), *rel);
}

TEST(PlatformFiles, CanonicalPathSpellsWindowsPathsAsStored) {
  if (!kOnWindows) GTEST_SKIP() << "Windows path spelling";
  TempDir dir;
  dir.mkdir("MixedCase");
  std::string lower = dir.join("mixedcase");
  lower[0] = static_cast<char>(lower[0] - 'A' + 'a');  // drive letter in lower case
  auto c = canonicalPath(lower);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(*c, dir.join("MixedCase"));
  EXPECT_NE(c->substr(0, 4), "\\\\?\\");
}

// The "\\?\" form reaches the system for every file call: a name that ends in a dot keeps it
// (the system's own normalisation would drop it), ".." and "/" are cleaned away before the
// system sees them (it would refuse them in that form), and neither relative paths nor paths
// beyond 260 characters stop anything. Nothing returned carries the prefix.
TEST(PlatformFiles, WindowsFileCallsTakeExtendedLengthPaths) {
  if (!kOnWindows) GTEST_SKIP() << "Windows paths";
  TempDir dir;
  const std::string deep = dir.join(std::string(100, 'd') + "/" + std::string(100, 'e') + "/" +
                                    std::string(60, 'f') + ".");
  ASSERT_GT(deep.size(), 260u);
  ASSERT_TRUE(makeDirs(deep, 0700));
  const std::string file = joinPath(deep, "data.");
  ASSERT_TRUE(writeFile(file, "long", 0600));
  EXPECT_EQ(names(*listDir(deep)), std::vector<std::string>{"data."});
  EXPECT_EQ(*readFile(file), "long");
  EXPECT_EQ(*fileKind(file, true), FileKind::kRegular);
  EXPECT_EQ(*fileKind(file, false), FileKind::kRegular);
  // canonicalPath is not asked here: Wine's GetFinalPathNameByHandleW fails beyond 260
  // characters ("More data available"), where Windows answers. The program canonicalises
  // only extension folders and chosen folders, never the deep paths inside them.

  // Forward slashes and ".." reach the system cleaned.
  const std::string raw = deep + "/../" + std::string(60, 'f') + "./data.";
  EXPECT_EQ(*readFile(raw), "long");
  ASSERT_TRUE(renamePath(raw, joinPath(deep, "moved.")));
  ASSERT_TRUE(replaceFile(joinPath(deep, "moved."), joinPath(deep, "replaced.")));
  auto temp = createTempFile(deep, ".write-");
  ASSERT_TRUE(temp) << temp.error().message();
  ASSERT_TRUE((*temp)->write("x"));
  ASSERT_TRUE((*temp)->close());
  auto unique = makeUniqueDir(deep, ".lm-stage-", 0700);
  ASSERT_TRUE(unique) << unique.error().message();
  EXPECT_NE(unique->substr(0, 4), "\\\\?\\");
  auto lock = lockFile(joinPath(deep, "x.lock."));
  ASSERT_TRUE(lock) << lock.error().message();
  (*lock)->unlock();
  EXPECT_EQ(listDir(deep)->size(), 4u);
  ASSERT_TRUE(removePath(*unique));
  ASSERT_TRUE(removeAll(dir.join(std::string(100, 'd'))));
  EXPECT_FALSE(dir.exists(std::string(100, 'd')));

  // A prefixed path goes through unchanged; what comes back is plain.
  const std::string plain = dir.write("plain.txt", "p");
  auto viaPrefix = canonicalPath("\\\\?\\" + plain);
  ASSERT_TRUE(viaPrefix) << viaPrefix.error().message();
  EXPECT_EQ(*viaPrefix, plain);
  EXPECT_EQ(*absolutePath("\\\\?\\" + plain), plain);

  // Relative paths are resolved against the current folder, then prefixed.
  testing::ScopedCurrentDir inside(dir.path());
  ASSERT_TRUE(writeFile("relative.", "r", 0600));
  EXPECT_TRUE(dir.exists("relative."));
  EXPECT_FALSE(dir.exists("relative"));
}

TEST(PlatformEnv, VariablesArgumentsAndFacts) {
  {
    testing::ScopedEnv set("LUMARET_PLATFORM_TEST_VAR", "wert \xE5\x80\xBC");
    EXPECT_EQ(envVar("LUMARET_PLATFORM_TEST_VAR"), "wert \xE5\x80\xBC");
  }
  EXPECT_EQ(envVar("LUMARET_PLATFORM_TEST_VAR"), "");
  auto exe = executablePath();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(isAbsolutePath(*exe));
  EXPECT_TRUE(baseName(*exe).starts_with("platform_tests")) << *exe;
  // Eight draws of a working generator are all different (a repeat has odds of about 1 in
  // 150 million); a constant or a short cycle is not.
  std::set<std::uint32_t> draws;
  for (int i = 0; i < 8; ++i) draws.insert(randomU32());
  EXPECT_EQ(draws.size(), 8u);
  // The clock is the system's wall clock, in nanoseconds.
  const auto system = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_LT(std::abs(unixNanos() - static_cast<std::int64_t>(system)),
            std::int64_t{5} * 1'000'000'000);
}

}  // namespace
}  // namespace lumaret::platform

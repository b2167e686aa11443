/*
 * Checks path handling that works on the text of a path: cleaning, joining, splitting, the
 * absolute test and the Windows extended-length form. Most tests are tables of inputs and exact
 * expected spellings run through one loop, with the failing input printed. The path style is
 * passed explicitly, so the Windows rules are checked on other systems too, and the current folder
 * is handed in as a string instead of being read from the process. The last test drops the
 * explicit style and checks the native default against the real path of the running program.
 */
#include "core/path.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

namespace lumaret {
namespace {

// An input and its exact expected spelling, shared by the tests of functions that take a single
// path.
struct PathCase {
  std::string in;
  std::string out;
};

// An ".." removes the element before it, is kept when a relative path has none left, and is
// dropped at the root. Traced: "abc/def/../../../ghi/jkl/../../../mno" shrinks to "..", grows to
// "../ghi/jkl", shrinks to "../.." and ends as "../../mno". The backslash is an ordinary character
// here, so "a\b" is one element that a single ".." removes.
TEST(Path, CleanPosix) {
  const PathCase cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"/", "/"},
      {"//", "/"},
      {"///abc", "/abc"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc//", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"..", ".."},
      {"../", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"abc/def/../../..", ".."},
      {"/abc/def/../..", "/"},
      {"/abc/def/../../..", "/"},
      {"/../abc", "/abc"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"a\\b/../c", "c"},
      {"...", "..."},
      {"a/..b/c", "a/..b/c"},
      {"C:/x", "C:/x"},
  };
  for (const PathCase& c : cases) {
    EXPECT_EQ(cleanPath(c.in, PathStyle::kPosix), c.out) << c.in;
    // The slash-only variant must agree with the POSIX style on every row.
    EXPECT_EQ(cleanSlashPath(c.in), c.out) << c.in;
  }
}

// The volume (a drive or \\host\share) is set apart first, and ".." cannot climb out of it:
// "\\a\b\..\..\c" gives "\\a\b\c". A drive without a separator after it is relative, so its ".."
// elements stay: "c:abc\..\..\.\.\..\def" gives "c:..\..\def", while "c:\..\abc" gives "c:\abc".
// The case of the drive letter is kept.
TEST(Path, CleanWindows) {
  const PathCase cases[] = {
      {"", "."},
      {"\\", "\\"},
      {"/", "\\"},
      {"a/b\\c", "a\\b\\c"},
      {"a\\\\b\\", "a\\b"},
      {"c:", "c:."},
      {"c:\\", "c:\\"},
      {"C:/", "C:\\"},
      {"c:\\abc", "c:\\abc"},
      {"C:\\Users\\x\\..\\y\\.\\z\\", "C:\\Users\\y\\z"},
      {"c:\\abc\\def\\..\\..", "c:\\"},
      {"c:\\..\\abc", "c:\\abc"},
      {"c:..\\abc", "c:..\\abc"},
      {"c:abc\\..\\..\\.\\.\\..\\def", "c:..\\..\\def"},
      {"\\..\\x", "\\x"},
      {"//host/share", "\\\\host\\share"},
      {"\\\\host\\share\\", "\\\\host\\share\\"},
      {"//host/share/foo/../baz", "\\\\host\\share\\baz"},
      {"\\\\a\\b\\..\\..\\c", "\\\\a\\b\\c"},
      {"\\\\host\\share\\x\\\\y", "\\\\host\\share\\x\\y"},
      // Not a volume: "\\" followed by a separator or a dot, or no share name.
      {"\\\\\\x", "\\x"},
      {"\\\\host", "\\host"},
      // A relative element holding ':' must not become a drive.
      {"a/../c:", ".\\c:"},
      {"a/../c:/x", ".\\c:\\x"},
      {"1:\\x", "1:\\x"},
  };
  for (const PathCase& c : cases) EXPECT_EQ(cleanPath(c.in, PathStyle::kWindows), c.out) << c.in;
}

TEST(Path, CleanSlashKeepsBackslashAndColon) {
  // Archive names: "/" only, and no volumes.
  EXPECT_EQ(cleanSlashPath("src\\a.js"), "src\\a.js");
  // "c:" is a plain first element here, so ".." removes only "x". In the next check the doubled
  // slash collapses to one, where the Windows style would keep it as the start of a share.
  EXPECT_EQ(cleanSlashPath("c:/x/../y"), "c:/y");
  EXPECT_EQ(cleanSlashPath("//host/share/x"), "/host/share/x");
  EXPECT_EQ(cleanSlashPath("src//"), "src");
  EXPECT_EQ(cleanSlashPath("src/../manifest.json"), "manifest.json");
  EXPECT_EQ(cleanSlashPath("\xE5\xAE\x89\xE8\xA3\x85/./x"), "\xE5\xAE\x89\xE8\xA3\x85/x");
}

// The joined path is cleaned, so ".." in the second part can leave the first: "/x/y" with "../z"
// gives "/x/z". A leading separator in the second part does not replace the first: "a" with "/b"
// gives "a/b". Two empty parts give an empty string, unlike cleanPath, which turns an empty path
// into ".".
TEST(Path, Join) {
  struct Case {
    std::string a, b, out;
  };
  const Case posix[] = {
      {"a", "b", "a/b"},        {"a", "", "a"},
      {"", "b", "b"},           {"", "", ""},
      {"/", "a", "/a"},         {"/", "", "/"},
      {"a/", "b", "a/b"},       {"a", "/b", "a/b"},
      {"/x/y", "../z", "/x/z"}, {"/x", "src/update/revision.json", "/x/src/update/revision.json"},
      {"a", ".", "a"},
  };
  for (const Case& c : posix) {
    EXPECT_EQ(joinPath(c.a, c.b, PathStyle::kPosix), c.out) << c.a << " + " << c.b;
  }
  // No separator is put after a bare drive, since "C:a" (relative to that drive's current folder)
  // and "C:\a" (from its root) are different places. Joining must also not create a share by
  // accident, so surplus separators at the seam collapse.
  const Case windows[] = {
      {"directory", "file", "directory\\file"},
      {"C:\\Windows\\", "System32", "C:\\Windows\\System32"},
      {"C:\\Windows\\", "", "C:\\Windows"},
      {"C:\\", "Windows", "C:\\Windows"},
      {"C:", "a", "C:a"},
      {"C:", "\\a", "C:\\a"},
      {"C:", "", "C:."},
      {"\\\\host\\share", "foo", "\\\\host\\share\\foo"},
      {"//host/share", "foo/bar", "\\\\host\\share\\foo\\bar"},
      {"\\", "\\a", "\\a"},  // never "\\a" turned into a UNC volume
      {"a\\", "\\\\b\\c", "a\\b\\c"},
      {"C:\\ext", "src/update/revision.json", "C:\\ext\\src\\update\\revision.json"},
      {"C:\\a", "..\\..\\..\\b", "C:\\b"},
      {"", "", ""},
  };
  for (const Case& c : windows) {
    EXPECT_EQ(joinPath(c.a, c.b, PathStyle::kWindows), c.out) << c.a << " + " << c.b;
  }
}

// Each path is judged under both styles, since the same text can differ: "C:\" is absolute only on
// Windows, "/x" only on POSIX. Windows needs a volume as well as a root, so "\x" and "C:x" fail,
// while a complete share name counts by itself.
TEST(Path, IsAbsolute) {
  struct Case {
    std::string path;
    bool posix, windows;
  } cases[] = {
      {"", false, false},
      {"/", true, false},
      {"/x", true, false},
      {"\\x", false, false},
      {"x/y", false, false},
      {"C:", false, false},
      {"C:x", false, false},
      {"C:\\", false, true},
      {"c:/x", false, true},
      {"\\\\host\\share", false, true},
      {"//host/share/x", true, true},
      {"\\\\host", false, false},
      {"\\\\.\\x", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isAbsolutePath(c.path, PathStyle::kPosix), c.posix) << c.path;
    EXPECT_EQ(isAbsolutePath(c.path, PathStyle::kWindows), c.windows) << c.path;
  }
}

// Trailing separators are ignored by both functions: "/a/b/" splits into "b" and "/a", the same as
// without the last slash. A root has no last element, so its base name is the separator itself.
TEST(Path, BaseAndDirName) {
  struct Case {
    std::string path, base, dir;
  };
  const Case posix[] = {
      {"", ".", "."},       {".", ".", "."},        {"/", "/", "/"},         {"////", "/", "/"},
      {"/foo", "foo", "/"}, {"x/", "x", "."},       {"x/y", "y", "x"},       {"a/b/c", "c", "a/b"},
      {"/a/b/", "b", "/a"}, {"/a//b//", "b", "/a"}, {"a/b/.x", ".x", "a/b"}, {"a\\b", "a\\b", "."},
  };
  for (const Case& c : posix) {
    EXPECT_EQ(baseName(c.path, PathStyle::kPosix), c.base) << c.path;
    EXPECT_EQ(dirName(c.path, PathStyle::kPosix), c.dir) << c.path;
  }
  // The volume belongs to the directory and never to the base name. The separator after it is kept
  // as the root: "C:\Users" gives "C:\", and "\\host\share\a" gives "\\host\share\".
  const Case windows[] = {
      {"c:\\", "\\", "c:\\"},
      {"c:.", ".", "c:."},
      {"c:\\a\\b", "b", "c:\\a"},
      {"C:\\a\\b\\", "b", "C:\\a"},
      {"c:/a/b", "b", "c:\\a"},
      {"c:a\\b", "b", "c:a"},
      {"C:\\Users", "Users", "C:\\"},
      {"\\\\host\\share", "\\", "\\\\host\\share"},
      {"\\\\host\\share\\", "\\", "\\\\host\\share\\"},
      {"\\\\host\\share\\a", "a", "\\\\host\\share\\"},
      {"\\\\host\\share\\a\\b", "b", "\\\\host\\share\\a"},
      {"a/b", "b", "a"},
  };
  for (const Case& c : windows) {
    EXPECT_EQ(baseName(c.path, PathStyle::kWindows), c.base) << c.path;
    EXPECT_EQ(dirName(c.path, PathStyle::kWindows), c.dir) << c.path;
  }
}

// Windows does not normalise paths that start with \\?\, so slashes, "." and ".." have to be
// resolved before the prefix goes on. Traced: "..\..\..\a" from "C:\Users\x" climbs to "C:\",
// stays there for the third "..", and becomes "\\?\C:\a". "D:a" stays as it is because the folder
// passed in is on C: and says nothing about the current folder of D:.
TEST(Path, ExtendedLengthForm) {
  struct Case {
    std::string path, currentDir, out;
  };
  const std::string cwd = "C:\\Users\\x";
  const Case cases[] = {
      // Drive paths: cleaned, forward slashes turned, then prefixed.
      {"C:\\a\\b", cwd, "\\\\?\\C:\\a\\b"},
      {"c:/a//b/", cwd, "\\\\?\\c:\\a\\b"},
      {"C:\\", cwd, "\\\\?\\C:\\"},
      {"C:\\a\\.\\b\\..\\c", cwd, "\\\\?\\C:\\a\\c"},
      {"C:\\..\\..\\a", cwd, "\\\\?\\C:\\a"},
      {"D:\\a\\b.", cwd, "\\\\?\\D:\\a\\b."},  // no trailing-dot trimming: the system's is off
      // Shares.
      {"\\\\server\\share\\a\\..\\b", cwd, "\\\\?\\UNC\\server\\share\\b"},
      {"//server/share", cwd, "\\\\?\\UNC\\server\\share"},
      {"\\\\server\\share\\", cwd, "\\\\?\\UNC\\server\\share\\"},
      // Already in a device namespace: unchanged, ".." included.
      {"\\\\?\\C:\\a\\..\\b", cwd, "\\\\?\\C:\\a\\..\\b"},
      {"\\\\?\\UNC\\server\\share\\a", cwd, "\\\\?\\UNC\\server\\share\\a"},
      {"\\\\.\\pipe\\x", cwd, "\\\\.\\pipe\\x"},
      {"//?/C:/a", cwd, "//?/C:/a"},
      {"\\??\\C:\\a", cwd, "\\??\\C:\\a"},
      // Relative paths are made absolute against the current folder.
      {"a\\b", cwd, "\\\\?\\C:\\Users\\x\\a\\b"},
      {".\\a/./b", cwd, "\\\\?\\C:\\Users\\x\\a\\b"},
      {"..\\..\\..\\a", cwd, "\\\\?\\C:\\a"},
      {".", cwd, "\\\\?\\C:\\Users\\x"},
      {"lumaret-state", "\\\\?\\C:\\long\\", "\\\\?\\C:\\long\\lumaret-state"},
      {"a", "\\\\server\\share\\dir", "\\\\?\\UNC\\server\\share\\dir\\a"},
      {"a", "\\\\?\\UNC\\server\\share\\dir", "\\\\?\\UNC\\server\\share\\dir\\a"},
      {"\\a\\..\\b", cwd, "\\\\?\\C:\\b"},  // rooted: the current folder's volume
      {"\\a", "\\\\server\\share\\dir", "\\\\?\\UNC\\server\\share\\a"},
      {"c:a", cwd, "\\\\?\\C:\\Users\\x\\a"},  // the current folder's own drive
      // Left for the system to resolve.
      {"D:a", cwd, "D:a"},
      {"a\\b", "", "a\\b"},
      {"a\\b", "relative", "a\\b"},
      {"", cwd, ""},
      {"\\\\server", cwd, "\\\\server"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extendedLengthPath(c.path, c.currentDir), c.out) << c.path << " in " << c.currentDir;
  }
}

// The share form needs more than cutting the prefix: "\\?\UNC\server\share\a" must regain its two
// leading backslashes. Device paths such as "\\.\pipe\x" are left unchanged.
TEST(Path, WithoutExtendedPrefix) {
  const PathCase cases[] = {
      {"\\\\?\\C:\\a\\b", "C:\\a\\b"},
      {"\\\\?\\UNC\\server\\share\\a", "\\\\server\\share\\a"},
      {"C:\\a", "C:\\a"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"\\\\.\\pipe\\x", "\\\\.\\pipe\\x"},
      {"", ""},
  };
  for (const PathCase& c : cases) EXPECT_EQ(withoutExtendedPrefix(c.in), c.out) << c.in;
  // Every converted absolute path comes back as its cleaned self.
  for (std::string path : {"C:\\a\\..\\b", "\\\\server\\share\\x"}) {
    // An empty current folder is enough because both paths are absolute. Traced: "C:\a\..\b"
    // becomes "\\?\C:\b", then "C:\b", which is also what cleanPath gives.
    EXPECT_EQ(withoutExtendedPrefix(extendedLengthPath(path, "")),
              cleanPath(path, PathStyle::kWindows));
  }
}

TEST(Path, NativeStyleMatchesTheSystem) {
  // The system's own spelling of this program's path reads as absolute in the native style,
  // is already clean there, and splits and joins back to itself.
  auto self = platform::executablePath();
  // This must be an ASSERT, since the checks below dereference the result.
  ASSERT_TRUE(self) << self.error().message();
  EXPECT_TRUE(isAbsolutePath(*self)) << *self;
  EXPECT_EQ(cleanPath(*self), *self);
  EXPECT_EQ(joinPath(dirName(*self), baseName(*self)), *self);
#ifdef _WIN32
  // With no style argument the default follows the platform, so the slash inside the second part
  // is turned here but kept in the other branch.
  EXPECT_EQ(joinPath("C:\\x", "a/b"), "C:\\x\\a\\b");
#else
  EXPECT_EQ(joinPath("/x", "a/b"), "/x/a/b");
#endif
}

}  // namespace
}  // namespace lumaret

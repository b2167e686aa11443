/*
 * Checks unpack from the outside: the tests build zip archives in memory, often broken in one
 * chosen way, unpack them into a staging folder and compare the error text and the files on disk.
 * The fixture pairs an archive with a Release that matches its bytes, so the digest check passes
 * and the check under test is reached. The expected errors also pin an order: size and digest come
 * before the archive is opened, entry names and kinds before the data is used, and the finished
 * tree is validated last. A test that unpacks successfully more than once clears the staging
 * folder in between.
 */
#include "release/package.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "core/path.h"
#include "core/texts.h"
#include "platform/platform.h"
#include "support/support_tempdir.h"
#include "support/zip_package.h"
#include "support/zip_writer.h"

namespace lumaret {
namespace {

using testing::PackageSpec;
using testzip::Entry;

// Unix modes in octal: the leading digits give the file type and the last three the permissions.
// 0010644 is type 0010000, a FIFO, with permissions 0644.
constexpr std::uint32_t kFifo = 0010644;
constexpr std::uint32_t kCharDevice = 0020644;
constexpr std::uint32_t kBlockDevice = 0060644;
constexpr std::uint32_t kSocket = 0140755;
constexpr std::uint32_t kSymlink = 0120777;

// Works on its own copy of the entry and changes the attributes alone. Whether they are read as a
// Unix mode depends on creatorHost, which some tests change afterwards.
Entry withMode(Entry e, std::uint32_t mode) {
  e.externalAttributes = testzip::unixAttributes(mode);
  return e;
}

/// The staging folder, three levels down in a fresh folder: a write that climbs out of it by
/// one, two or three levels lands in a folder that the test watches.
constexpr char kStage[] = "a/b/stage";

// Holds a fresh folder for each test and the helpers that unpack into its staging folder.
// expectNothingOutside watches the surroundings and expectStageEmpty the inside, so a test can
// tell an escaped write from an early one.
class UnpackTest : public ::testing::Test {
 protected:
  std::string stage() const { return dir_.join(kStage); }

  void SetUp() override { dir_.mkdir(kStage); }

  /// unpack of `zip` against a Release that describes it (version and revision of `pkg`).
  Status run(const std::string& zip, const Manifest& current = {}, const PackageSpec& pkg = {}) {
    // `pkg` does not change the archive. It has to be the spec the archive was built from, or the
    // version or revision check fails.
    return unpack(zip, stage(), testing::releaseFor(zip, pkg.version, pkg.revision), current);
  }

  std::string runError(const std::string& zip, const Manifest& current = {},
                       const PackageSpec& pkg = {}) {
    // Success becomes the text "<ok>", so that one comparison covers both outcomes and a failure
    // prints the error that came instead.
    auto st = run(zip, current, pkg);
    return st ? std::string("<ok>") : st.error().message();
  }

  /// The whole fresh folder outside the staging folder is as the test made it: the two folders
  /// above the staging folder and nothing else, at any depth.
  void expectNothingOutside() const {
    namespace fs = std::filesystem;
    std::vector<std::string> outside;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir_.path(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // The generic form uses "/" on every platform, which lets the comparison with kStage and the
      // expected list hold on Windows too.
      const std::string rel = it->path().lexically_relative(dir_.path()).generic_string();
      if (rel == kStage) {
        // What lies inside the staging folder is allowed, so the walk does not enter it.
        it.disable_recursion_pending();
        continue;
      }
      // is_directory follows links, so links are excluded by hand. A link to a folder is then
      // listed without the slash and cannot pass for one of the expected folders.
      outside.push_back(rel + (it->is_directory() && !it->is_symlink() ? "/" : ""));
    }
    // The loop also ends when the walk fails. Without this check, a walk that was cut short could
    // look like a clean result.
    ASSERT_FALSE(ec) << ec.message();
    // No sorting is needed, because a folder is visited before its contents: "a/" comes first,
    // then "a/b/".
    EXPECT_EQ(outside, (std::vector<std::string>{"a/", "a/b/"}));
  }

  void expectStageEmpty() const {
    auto inside = platform::listDir(stage());
    // A fatal assertion in a helper leaves the helper only; the calling test goes on.
    ASSERT_TRUE(inside) << inside.error().message();
    EXPECT_TRUE(inside->empty());
  }

  // Relative to dir_, as dir_.read and dir_.exists expect, while stage() gives the joined path for
  // the calls into the platform layer.
  std::string relative(std::string_view rel) const { return "a/b/stage/" + std::string(rel); }

  testing::TempDir dir_;
};

TEST_F(UnpackTest, ExtractsAValidPackageWithItsContents) {
  std::vector<Entry> entries = testing::packageEntries(PackageSpec{});
  entries.push_back(testzip::directory("src/empty/"));
  const std::string zip = testzip::build(entries);
  ASSERT_EQ(runError(zip), "<ok>");
  for (const Entry& e : entries) {
    if (e.name.ends_with('/')) continue;
    EXPECT_EQ(dir_.read(relative(e.name)), e.data) << e.name;
  }
  EXPECT_FALSE(dir_.exists("a/b/stage/src/empty"));  // directory entries create nothing
  expectNothingOutside();
  // Permission bits of this kind exist on POSIX systems only.
  if constexpr (kNativePathStyle == PathStyle::kPosix) {
    namespace fs = std::filesystem;
    EXPECT_EQ(fs::status(dir_.join("a/b/stage/src/background.js")).permissions() & fs::perms::all,
              fs::perms(0644));
    // Extracted folders are open to their owner alone, while the file above is readable by others.
    EXPECT_EQ(fs::status(dir_.join("a/b/stage/src/update")).permissions() & fs::perms::all,
              fs::perms(0700));
  }
}

TEST_F(UnpackTest, RefusesBytesThatAreNotTheReleasedPackageBeforeOpeningThem) {
  const std::string zip = testing::buildPackage();
  const Release exact = testing::releaseFor(zip, "1.4.0", 7);
  Release longer = exact;
  // Each variant differs from the exact release in one respect, so that each refusal has a single
  // cause.
  longer.size += 1;
  Release capitals = exact;
  // The digest is compared as text: the same value in capital letters is refused.
  for (char& c : capitals.sha256) c = static_cast<char>(std::toupper(c));
  Release otherDigest = testing::releaseFor(zip + "x", "1.4.0", 7);
  // The digest belongs to zip + "x", which is one byte longer. Setting the size back leaves the
  // digest as the one thing that is wrong.
  otherDigest.size = exact.size;

  struct Case {
    const char* what;
    std::string bytes;
    Release release;
  };
  // The last case shows the order: bytes of the right length that are no zip at all give the
  // digest error, not an error of the zip reader.
  const std::vector<Case> cases = {
      {"one byte short", zip.substr(0, zip.size() - 1), exact},
      {"one byte long", zip + "x", exact},
      {"size one more", zip, longer},
      {"digest in capitals", zip, capitals},
      {"other digest", zip, otherDigest},
      {"not a zip but the size matches", std::string(zip.size(), 'g'), exact},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = unpack(c.bytes, stage(), c.release, {});
    ASSERT_FALSE(st);
    // A wrong size and a wrong digest give the same message.
    EXPECT_EQ(st.error().message(), text::kPackageDigest);
    expectStageEmpty();
  }
  expectNothingOutside();
}

TEST_F(UnpackTest, ReaderErrorsAtOpenAreReturnedUnchangedAndWriteNothing) {
  const std::string zip = testing::buildPackage();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(3000, '\0'), "zip: not a valid zip file"},
      {zip.substr(0, zip.size() / 2), "zip: not a valid zip file"},
      {testzip::overlapBomb(20, 1 << 20), "zip: entries overlap (src/0, src/1)"},
  };
  // runError describes these very bytes in the Release, so size and digest agree and the reader
  // gets to judge them.
  for (const auto& [bytes, error] : cases) {
    EXPECT_EQ(runError(bytes), error);
    expectStageEmpty();
  }
  expectNothingOutside();
}

TEST_F(UnpackTest, AcceptsOneThousandEntriesAndRefusesOneThousandAndOne) {
  std::vector<Entry> entries = testing::packageEntries(PackageSpec{});
  // Counting starts at the entries already present, so the total ends at exactly
  // kMaxPackageEntries.
  for (std::size_t i = entries.size(); i < kMaxPackageEntries; ++i) {
    entries.push_back(testzip::file("src/filler/" + std::to_string(i) + ".js", "", 0));
  }
  // Pins the limit itself: a change of the constant has to be made here on purpose.
  ASSERT_EQ(entries.size(), 1000u);
  EXPECT_EQ(runError(testzip::build(entries)), "<ok>");
  // The first archive filled the folder. It is emptied so that the check below speaks for the
  // refused archive alone.
  ASSERT_TRUE(platform::removeAll(stage()));
  dir_.mkdir(kStage);

  entries.push_back(testzip::file("src/filler/one-more.js", "", 0));
  EXPECT_EQ(runError(testzip::build(entries)), text::kTooManyEntries);
  // 1000 acceptable entries come before the surplus one, yet nothing is written, so the count is
  // checked before extraction.
  expectStageEmpty();
  expectNothingOutside();
}

TEST_F(UnpackTest, RefusesUnsafeNamesWithTheNameAsStored) {
  // Most names fail for their text, the last three for their link mode. The name with a NUL needs
  // its length of 9, because a plain literal would end at the NUL. Among the bytes that are not
  // UTF-8, C0 AF is an overlong "/", ED A0 80 would be the surrogate U+D800, and F4 90 80 80 would
  // be U+110000, just past the last code point. "src/../../../../outside.js" climbs out of src and
  // then three levels up, into the test's own folder.
  const std::vector<Entry> unsafe = {
      testzip::file("src/../manifest.json", "{}"),
      testzip::file("src/a..b.js", "x"),
      testzip::file("/src/a.js", "x"),
      testzip::file("src\\a.js", "x"),
      testzip::file("src/a:b.js", "x"),
      testzip::file("src//a.js", "x"),
      testzip::file("src/./a.js", "x"),
      testzip::file("Src/a.js", "x"),
      testzip::file("other/a.js", "x"),
      testzip::file("readme.txt", "x"),
      testzip::file(std::string("src/a\0.js", 9), "x"),
      testzip::file("", "x"),
      testzip::file("../outside.js", "x"),
      testzip::file("../../outside.js", "x"),
      testzip::file("src/../../outside.js", "x"),
      testzip::file("src/../../../../outside.js", "x"),
      testzip::directory("../../outside/"),
      testzip::file("C:/outside.js", "x"),
      testzip::file("C:outside.js", "x"),
      testzip::file("//server/share/outside.js", "x"),
      testzip::file("src/..", "x"),
      testzip::directory("src//"),
      testzip::directory("/"),
      // Names Windows would alias to another file or to a device.
      testzip::file("src/a.js.", "x"),
      testzip::file("src/a.js ", "x"),
      testzip::directory("src/lib./"),
      testzip::file("src/con", "x"),
      testzip::file("src/NUL.js", "x"),
      testzip::file("src/Com1.txt", "x"),
      testzip::file("icons/lpt\xc2\xb9.png", "x"),
      testzip::file("src/aux .d/x.js", "x"),
      // Names that are not UTF-8: Windows would turn each bad byte into U+FFFD, so two such
      // names that differ only there would land on one file.
      testzip::file("src/a\xff.js", "x"),
      testzip::file("src/\xc3(.js", "x"),
      testzip::file("src/\xc0\xaf.js", "x"),
      testzip::file("src/\xed\xa0\x80.js", "x"),
      testzip::file("src/\xf4\x90\x80\x80.js", "x"),
      testzip::directory("icons/\xfe/"),
      withMode(testzip::file("src/link", "../../outside"), kSymlink),
      withMode(testzip::file("src/link/", "../.."), kSymlink),
      withMode(testzip::file("src/link", "../../../../outside"), kSymlink),
  };
  for (const Entry& bad : unsafe) {
    SCOPED_TRACE(bad.name);
    // After a good file, so an early write is allowed but nothing may land outside.
    const std::string zip = testzip::build({testzip::file("src/first.js", "1"), bad});
    // The message has to quote the name exactly as the archive stores it, neither normalized nor
    // shortened.
    EXPECT_EQ(runError(zip), formatMessage(text::kUnsafePathFormat, {bad.name}));
    expectNothingOutside();
  }
}

TEST_F(UnpackTest, AcceptsNamesThatOnlyResembleReservedOnes) {
  std::vector<Entry> entries = testing::packageEntries(PackageSpec{});
  // Windows reserves con, nul and com1 to com9 as whole names before the extension. "console",
  // "com10", "nul2" and "con-fig" merely begin that way, and "lpt" lacks its digit. A check by
  // prefix would refuse them wrongly.
  for (const char* name : {"src/console.js", "src/com10.js", "src/nul2.js", "src/.hidden",
                           "src/lpt.js", "icons/a.b.c.png", "src/con-fig/x.js"}) {
    // The name doubles as the content, so the file read back below also proves that it came from
    // the right entry.
    entries.push_back(testzip::file(name, name));
  }
  EXPECT_EQ(runError(testzip::build(entries)), "<ok>");
  EXPECT_EQ(dir_.read("a/b/stage/src/con-fig/x.js"), "src/con-fig/x.js");
}

TEST_F(UnpackTest, RefusesDuplicatesByLowerCasedPath) {
  // The ä pair needs lower-casing beyond ASCII. In the third pair the mode 040755 makes "src" a
  // directory without a trailing slash, so both entries name one path. The last pair shows that a
  // file and a directory collide as well.
  const std::vector<std::pair<std::vector<Entry>, std::string_view>> cases = {
      {{testzip::file("src/A.js", "1"), testzip::file("src/a.js", "2")}, text::kDuplicatePath},
      {{testzip::file("src/ä.js", "1"), testzip::file("src/Ä.js", "2")}, text::kDuplicatePath},
      {{testzip::directory("src/"), withMode(testzip::file("src", ""), 040755)},
       text::kDuplicatePath},
      {{testzip::file("src/a.js", "1"), testzip::directory("src/a.js/")}, text::kDuplicatePath},
  };
  for (const auto& [entries, error] : cases) {
    SCOPED_TRACE(entries[1].name);
    EXPECT_EQ(runError(testzip::build(entries)), error);
    expectNothingOutside();
  }
  // Not a duplicate but unsafe: the first component must be spelled as managed.
  const std::string upper =
      testzip::build({testzip::file("src/a.js", "1"), testzip::file("SRC/a.js", "2")});
  // Lower-cased, "SRC/a.js" equals the first entry, so the duplicate error would fit too. The
  // unsafe-path error has to win.
  EXPECT_EQ(runError(upper), formatMessage(text::kUnsafePathFormat, {"SRC/a.js"}));
}

TEST_F(UnpackTest, RefusesSpecialFilesUnlessTheNameMarksADirectory) {
  for (std::uint32_t mode : {kFifo, kCharDevice, kBlockDevice, kSocket}) {
    // The trace prints the mode in decimal: kFifo, octal 0010644, appears as 4516.
    SCOPED_TRACE(mode);
    // One entry is enough here, since the refusal comes before the tree is validated. The runs
    // that expect "<ok>" need a complete package around the entry.
    EXPECT_EQ(runError(testzip::build({withMode(testzip::file("src/fifo", ""), mode)})),
              text::kSpecialFile);
    EXPECT_FALSE(dir_.exists("a/b/stage/src/fifo"));

    // With a trailing "/" the entry is a directory and passed over; the package then succeeds.
    ASSERT_TRUE(platform::removeAll(stage()));
    dir_.mkdir(kStage);
    std::vector<Entry> entries = testing::packageEntries(PackageSpec{});
    entries.push_back(withMode(testzip::file("src/fifo/", ""), mode));
    EXPECT_EQ(runError(testzip::build(entries)), "<ok>");
    EXPECT_FALSE(dir_.exists("a/b/stage/src/fifo"));
    ASSERT_TRUE(platform::removeAll(stage()));
    dir_.mkdir(kStage);
  }
  // The same mode bits from a host whose attributes are not Unix modes mean a plain file.
  Entry dosFifo = withMode(testzip::file("src/fifo.js", "x"), kFifo);
  dosFifo.creatorHost = 7;
  std::vector<Entry> entries = testing::packageEntries(PackageSpec{});
  entries.push_back(dosFifo);
  EXPECT_EQ(runError(testzip::build(entries)), "<ok>");
  EXPECT_EQ(dir_.read("a/b/stage/src/fifo.js"), "x");
}

TEST_F(UnpackTest, EntryKindFollowsCreatorHostAndAttributes) {
  // DOS-style hosts mark directories with bit 0x10; for them the name alone decides nothing
  // else, so "src/d" with 0x10 is a directory and creates nothing.
  for (std::uint8_t host : {testzip::kHostDos, testzip::kHostNtfs, testzip::kHostVfat}) {
    SCOPED_TRACE(static_cast<int>(host));
    std::vector<Entry> entries = testing::packageEntries(PackageSpec{});
    // The name has no trailing slash, so the attribute bit alone makes this a directory. The entry
    // "src/f" with 0x20 is the counterpart: without bit 0x10 it is extracted as a file.
    Entry d = testzip::file("src/d", "");
    d.creatorHost = host;
    d.externalAttributes = 0x10;
    Entry f = testzip::file("src/f", "data");
    f.creatorHost = host;
    f.externalAttributes = 0x20;
    entries.push_back(d);
    entries.push_back(f);
    EXPECT_EQ(runError(testzip::build(entries)), "<ok>");
    EXPECT_FALSE(dir_.exists("a/b/stage/src/d"));
    EXPECT_EQ(dir_.read("a/b/stage/src/f"), "data");
    ASSERT_TRUE(platform::removeAll(stage()));
    dir_.mkdir(kStage);
  }
  // OS X hosts use Unix modes: a link is refused as unsafe.
  Entry link = withMode(testzip::file("src/l", "x"), kSymlink);
  // Set after withMode, which leaves the host alone. With a DOS-style host the same attributes
  // would not be read as a link.
  link.creatorHost = testzip::kHostOsx;
  EXPECT_EQ(runError(testzip::build({link})), formatMessage(text::kUnsafePathFormat, {"src/l"}));
}

TEST_F(UnpackTest, DeclaredSizesAddUpToTheLimitExactly) {
  // The first entry is real; the second declares the rest of the limit but holds only a few
  // bytes, so passing the sum check shows as the reader's "shorter" error.
  const std::string first(1000, 'a');
  // Declares a size for the second entry without supplying the data. Very large values need zip64,
  // because the ordinary size field has 32 bits.
  auto archive = [&](std::uint64_t secondDeclared, bool zip64) {
    Entry second = testzip::file("src/b.js", "bbbb");
    second.declaredSize = secondDeclared;
    second.zip64 = zip64;
    return testzip::build({testzip::file("src/a.js", first), second});
  };
  // The limit less the 1000 bytes of the first entry. With `rest` the sum is exactly the limit and
  // is allowed; one byte more is refused.
  const std::uint64_t rest = kMaxUnpackedBytes - first.size();
  EXPECT_EQ(runError(archive(rest, false)), "zip: data of src/b.js shorter than declared");
  EXPECT_EQ(runError(archive(rest + 1, false)), text::kUnpackedTooLarge);
  // These two guard against overflow. In 64 bits, 1000 plus 2^64 - 2 wraps around to 998, and 1000
  // plus 2^64 - 1 to 999. A plain sum would then look far below the limit.
  EXPECT_EQ(runError(archive(~0ull - 1, true)), text::kUnpackedTooLarge);
  EXPECT_EQ(runError(archive(~0ull, true)), text::kUnpackedTooLarge);
  expectNothingOutside();

  // Directory entries are not counted, whatever they declare.
  Entry bigDir = testzip::directory("src/d/");
  bigDir.declaredSize = ~0ull;
  bigDir.zip64 = true;
  std::vector<Entry> entries = testing::packageEntries(PackageSpec{});
  entries.push_back(bigDir);
  // The runs above may have left src/a.js behind, and this one has to succeed.
  ASSERT_TRUE(platform::removeAll(stage()));
  dir_.mkdir(kStage);
  EXPECT_EQ(runError(testzip::build(entries)), "<ok>");
}

TEST_F(UnpackTest, ReadErrorsAreReturnedUnchanged) {
  // Appends one damaged entry to a complete package, so the damage is the sole reason for the
  // failure. The lambdas passed in capture nothing, which is what lets them convert to a function
  // pointer.
  auto withBad = [](void (*change)(Entry&)) {
    std::vector<Entry> entries = testing::packageEntries(PackageSpec{});
    Entry e = testzip::file("src/bad.js", "some content of the bad entry");
    change(e);
    entries.push_back(e);
    return testzip::build(entries);
  };
  struct Case {
    std::string zip;
    std::string error;
  };
  // The bad entry really holds 29 bytes, so a declared size of 5 is too small and 500 too large.
  // The reader has to notice both while it unpacks the data.
  const std::vector<Case> cases = {
      {withBad([](Entry& e) { e.crc = 0xDEADBEEF; }), "zip: checksum error in src/bad.js"},
      {withBad([](Entry& e) { e.declaredSize = 5; }),
       "zip: data of src/bad.js longer than declared"},
      {withBad([](Entry& e) { e.declaredSize = 500; }),
       "zip: data of src/bad.js shorter than declared"},
      {withBad([](Entry& e) { e.method = 14; }),
       "zip: unsupported compression method 14 in src/bad.js"},
      {withBad([](Entry& e) { e.compressed = std::string(64, '\x07'); }),
       "zip: damaged data in src/bad.js"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runError(c.zip), c.error);
    // The damaged file must not remain, not even in part. Good entries before it may already be
    // extracted, so the staging folder is not expected to be empty.
    EXPECT_FALSE(dir_.exists("a/b/stage/src/bad.js"));
  }
  expectNothingOutside();
}

TEST_F(UnpackTest, ZipFormsOfAValidPackageAllPass) {
  std::vector<Entry> entries = testing::packageEntries(PackageSpec{});
  for (Entry& e : entries) {
    e.zip64 = true;
    // Directories carry no data, so only the files get a descriptor after theirs.
    e.dataDescriptor = !e.name.ends_with('/');
  }
  EXPECT_EQ(runError(testzip::build(entries, {.zip64End = true})), "<ok>");
  EXPECT_EQ(dir_.read("a/b/stage/manifest.json"), testing::manifestText({}));
}

TEST_F(UnpackTest, AnArchiveOfDirectoriesOnlyFailsInValidation) {
  const std::string zip =
      testzip::build({testzip::directory("icons/"), testzip::directory("src/")});
  auto st = run(zip);
  ASSERT_FALSE(st);
  // Directory entries create nothing, so the staging folder is still empty and validateRoot sees
  // what unpack saw. Comparing the two errors avoids repeating the text here.
  auto direct = validateRoot(stage());
  ASSERT_FALSE(direct);
  EXPECT_EQ(st.error().message(), direct.error().message());
}

TEST_F(UnpackTest, ChecksTheExtractedTreeAgainstReleaseAndInstalledManifest) {
  const PackageSpec base;
  // Stands for the extension on the user's disk. It comes from the same base spec as the packages,
  // so a case differs from it only by what the case changes.
  const Manifest installed = testing::manifestOf(base);
  // Each case starts from a new copy of the base spec, so changes do not add up from case to case.
  auto pkg = [&](void (*change)(PackageSpec&)) {
    PackageSpec s = base;
    change(s);
    return s;
  };
  // The release's version and revision are kept apart from the package so that a case can make the
  // feed and the archive disagree.
  struct Case {
    const char* what;
    PackageSpec package;
    std::string releaseVersion;
    std::int64_t releaseRevision;
    Manifest current;
    std::string error;
  };
  // Versions must match as written: 1.4.0 is not accepted for 1.4. In the "older" case package and
  // release agree, so the refusal comes from the installed version. Permission lists are compared
  // with their order, and an absent list differs from an empty one in both directions. An empty
  // Manifest means a fresh install, which skips the comparison of key and permissions but still
  // checks version and revision against the release.
  const std::vector<Case> cases = {
      {"same version, key and permissions", base, "1.4.0", 7, installed, "<ok>"},
      {"newer version", pkg([](PackageSpec& s) { s.version = "1.5"; }), "1.5", 7, installed,
       "<ok>"},
      {"manifest 1.4.0 against release 1.4", base, "1.4", 7, installed,
       std::string(text::kIdentityMismatch)},
      {"older than installed", pkg([](PackageSpec& s) { s.version = "1.3.9"; }), "1.3.9", 7,
       installed, std::string(text::kIdentityMismatch)},
      {"key changed", pkg([](PackageSpec& s) { s.key += "x"; }), "1.4.0", 7, installed,
       std::string(text::kIdentityMismatch)},
      {"key removed", pkg([](PackageSpec& s) { s.key.clear(); }), "1.4.0", 7, installed,
       std::string(text::kIdentityMismatch)},
      {"host permission added",
       pkg([](PackageSpec& s) { s.hostPermissions->push_back("https://more.invalid/*"); }),
       "1.4.0", 7, installed, std::string(text::kPermissionsChanged)},
      {"permissions reordered",
       pkg([](PackageSpec& s) { std::swap((*s.permissions)[0], (*s.permissions)[1]); }), "1.4.0",
       7, installed, std::string(text::kPermissionsChanged)},
      {"empty list where none was installed",
       pkg([](PackageSpec& s) { s.hostPermissions = std::vector<std::string>{}; }), "1.4.0", 7,
       [&] {
         Manifest m = installed;
         m.hostPermissions.reset();
         return m;
       }(),
       std::string(text::kPermissionsChanged)},
      {"absent list where an empty one was installed",
       pkg([](PackageSpec& s) { s.permissions.reset(); }), "1.4.0", 7,
       [&] {
         Manifest m = installed;
         m.permissions = std::vector<std::string>{};
         return m;
       }(),
       std::string(text::kPermissionsChanged)},
      {"revision differs", base, "1.4.0", 8, installed, std::string(text::kRevisionMismatch)},
      {"fresh install with another key and permissions", pkg([](PackageSpec& s) {
         s.key = "another";
         s.permissions = std::vector<std::string>{"tabs"};
         s.hostPermissions.reset();
       }),
       "1.4.0", 7, Manifest{}, "<ok>"},
      {"fresh install still checks the version", base, "1.4", 7, Manifest{},
       std::string(text::kIdentityMismatch)},
      {"fresh install still checks the revision", base, "1.4.0", 6, Manifest{},
       std::string(text::kRevisionMismatch)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string zip = testing::buildPackage(c.package);
    // The Release is built from the finished zip, so its size and digest fit and the case reaches
    // the checks on the extracted tree.
    auto st = unpack(zip, stage(), testing::releaseFor(zip, c.releaseVersion, c.releaseRevision),
                     c.current);
    EXPECT_EQ(st ? std::string("<ok>") : st.error().message(), c.error);
    // Cases that succeed leave a whole tree behind, and the next case must not find files of this
    // one.
    ASSERT_TRUE(platform::removeAll(stage()));
    dir_.mkdir(kStage);
  }
}

TEST_F(UnpackTest, UnreadableRevisionFileIsARevisionMismatch) {
  // A revision given as a string, a file that is not JSON and a missing file. The release expects
  // the package's own revision, so nothing else is wrong.
  for (std::string content : {"{\"revision\": \"7\"}", "not json", ""}) {
    std::vector<Entry> entries = testing::packageEntries(PackageSpec{});
    for (Entry& e : entries) {
      if (e.name == "src/update/revision.json") e.data = content;
    }
    if (content.empty()) {
      // The empty content stands for the missing file: the entry is dropped, not packed with zero
      // bytes.
      std::erase_if(entries, [](const Entry& e) { return e.name == "src/update/revision.json"; });
    }
    // All three end in the same mismatch message, with no separate error for a file that cannot be
    // parsed or found.
    EXPECT_EQ(runError(testzip::build(entries)), text::kRevisionMismatch);
    ASSERT_TRUE(platform::removeAll(stage()));
    dir_.mkdir(kStage);
  }
}

}  // namespace
}  // namespace lumaret

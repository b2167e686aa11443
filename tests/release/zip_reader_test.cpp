/*
 * Checks ZipArchive against archives assembled in memory, so no fixture files are needed. The
 * testzip writer builds each one from a list of entries whose header fields can be made to
 * contradict the data. Helper functions open or read the bytes and turn the result into a string,
 * either an error message or a marker for success, and the tables of damaged inputs compare that
 * string exactly. Rewording an error in the reader therefore breaks these tests. Other tests
 * compare the entries, contents and pieces read with what went into the archive.
 */
#include "release/zip_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/zip_writer.h"

namespace lumaret {
namespace {

using testzip::Entry;

// The marker for success matches no expected error, so an archive that opens when it should be
// refused shows up as a plain string mismatch.
std::string openError(const std::string& zip) {
  auto archive = ZipArchive::open(zip);
  return archive ? std::string("<opened>") : archive.error().message();
}

/// Opens `zip` (which must open) and reads its only entry with `cap`.
Result<std::string> readOnly(const std::string& zip, std::uint64_t cap = 1 << 20) {
  auto archive = ZipArchive::open(zip);
  if (!archive) return fail(archive.error());
  // Callers pass archives built from one entry. Any other count comes back as an error, so
  // entries()[0] below is never out of range.
  if (archive->entries().size() != 1) return fail("expected one entry");
  return archive->read(archive->entries()[0], cap);
}

// Failures to open and failures to read both come back as the message, so a caller learns which
// step refused only from the text.
std::string readError(const std::string& zip, std::uint64_t cap = 1 << 20) {
  auto data = readOnly(zip, cap);
  return data ? std::string("<read>") : data.error().message();
}

TEST(ZipReader, ListsEntriesInDirectoryOrderAndReadsEveryForm) {
  const std::string big(200'000, 'x');
  // A data descriptor puts the CRC and sizes behind the data. Here it is combined with ordinary
  // and zip64 sizes, and with stored and deflated data.
  Entry descriptor = testzip::file("src/dd.js", "with descriptor");
  descriptor.dataDescriptor = true;
  Entry wide = testzip::file("src/wide.js", big);
  wide.zip64 = true;
  Entry wideDescriptor = testzip::file("src/wide-dd.js", "both", 0);
  wideDescriptor.zip64 = true;
  wideDescriptor.dataDescriptor = true;
  Entry dos = testzip::file("icons/16.png", "\x89PNG", 0);
  dos.creatorHost = testzip::kHostDos;
  dos.externalAttributes = 0x20;

  // The order matters: the loop below compares the archive's entry i with element i of this list.
  const std::vector<Entry> entries = {
      testzip::file("manifest.json", "{}", 8),
      testzip::directory("src/"),
      testzip::file("src/empty.js", "", 0),
      testzip::file("src/empty-deflated.js", "", 8),
      descriptor,
      wide,
      wideDescriptor,
      dos,
      testzip::file("安装说明.html", "<p>说明</p>"),
  };
  // Both kinds of end record must give the same listing. The four-byte comment moves the 22-byte
  // end record to 26 bytes before the end, so a reader that looks only at the last 22 bytes fails.
  for (bool zip64End : {false, true}) {
    SCOPED_TRACE(zip64End);
    const std::string zip = testzip::build(entries, {.zip64End = zip64End, .comment = "note"});
    auto archive = ZipArchive::open(zip);
    ASSERT_TRUE(archive) << archive.error().message();
    const auto& got = archive->entries();
    // Must stop the test on a mismatch, since the loop indexes got by the positions of entries.
    ASSERT_EQ(got.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      SCOPED_TRACE(entries[i].name);
      EXPECT_EQ(got[i].name, entries[i].name);
      EXPECT_EQ(got[i].creatorHost, entries[i].creatorHost);
      EXPECT_EQ(got[i].externalAttributes, entries[i].externalAttributes);
      EXPECT_EQ(got[i].uncompressedSize, entries[i].data.size());
      auto data = archive->read(got[i], 1 << 20);
      ASSERT_TRUE(data) << data.error().message();
      EXPECT_EQ(*data, entries[i].data);
    }
  }
}

TEST(ZipReader, FindsTheEndRecordBehindTheLongestComment) {
  // 0xFFFF is the largest length the 16-bit comment field can hold, so the end record starts
  // 65,535 + 22 = 65,557 bytes before the end. That is the farthest back a reader has to search.
  const std::string comment(0xFFFF, 'c');
  const std::string zip =
      testzip::build({testzip::file("manifest.json", "{}")}, {.comment = comment});
  auto archive = ZipArchive::open(zip);
  ASSERT_TRUE(archive) << archive.error().message();
  EXPECT_EQ(archive->entries().size(), 1u);
  // A comment length running past the end of the buffer is not an end record.
  std::string cut = zip.substr(0, zip.size() - 1);
  // The record still declares 65,535 comment bytes, but only 65,534 are left.
  EXPECT_EQ(openError(cut), "zip: not a valid zip file");
}

TEST(ZipReader, RefusesDamagedArchivesAtOpen) {
  const std::vector<Entry> two = {testzip::file("src/a.js", "aaaa"),
                                  testzip::file("src/b.js", "bbbb")};
  // Changes the second entry of a fresh copy, so cases don't affect each other and errors about a
  // local header name src/b.js.
  auto with = [&](auto change) {
    std::vector<Entry> entries = two;
    change(entries[1]);
    return testzip::build(entries);
  };
  std::string midBomb = testzip::overlapBomb(3, 1000);
  struct Case {
    const char* what;
    std::string zip;
    std::string error;
  };
  // Each case contradicts one fact. For example, two records are declared as three or as one, and
  // a local size of 5 stands against four bytes of data. The count ~0ull is 2^64 - 1, which would
  // wrap if multiplied by a record size without a check.
  const std::vector<Case> cases = {
      {"empty", "", "zip: not a valid zip file"},
      {"garbage", std::string(5000, 'g'), "zip: not a valid zip file"},
      {"count larger than the directory can hold", testzip::build(two, {.declaredCount = 3}),
       "zip: damaged central directory"},
      {"count smaller than the directory", testzip::build(two, {.declaredCount = 1}),
       "zip: damaged central directory"},
      {"count near 2^64 in a zip64 end record",
       testzip::build(two, {.zip64End = true, .declaredCount = ~0ull}),
       "zip: damaged central directory"},
      {"directory size beyond the buffer", testzip::build(two, {.declaredDirectorySize = 1u << 30}),
       "zip: damaged central directory"},
      {"local name differs", with([](Entry& e) { e.localName = "src/c.js"; }),
       "zip: local header of src/b.js disagrees with the central directory"},
      {"local method differs", with([](Entry& e) { e.localMethod = 0; }),
       "zip: local header of src/b.js disagrees with the central directory"},
      {"local size differs", with([](Entry& e) { e.localSize = 5; }),
       "zip: local header of src/b.js disagrees with the central directory"},
      {"offset into the central directory", with([](Entry& e) { e.centralOffset = 1u << 20; }),
       "zip: damaged local header of src/b.js"},
      {"offset at no local header", with([](Entry& e) { e.centralOffset = 3; }),
       "zip: damaged local header of src/b.js"},
      {"two records share one local header",
       testzip::build({testzip::file("src/a.js", "aaaa"),
                       [] {
                         Entry e = testzip::file("src/a.js", "aaaa");
                         // Points the second record at the first entry's local header. The names
                         // and contents are equal, so comparing the local header with the
                         // directory finds nothing wrong and only the overlap check can refuse it.
                         e.centralOffset = 0;
                         return e;
                       }()}),
       "zip: entries overlap (src/a.js, src/a.js)"},
      {"compressed size runs into the directory",
       with([](Entry& e) { e.declaredCompressedSize = 200; }),
       "zip: damaged local header of src/b.js"},
      {"overlap bomb", midBomb, "zip: entries overlap (src/0, src/1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(openError(c.zip), c.error);
  }
}

TEST(ZipReader, RefusesSplitArchives) {
  std::string zip = testzip::build({testzip::file("src/a.js", "a")});
  // Without an archive comment the end record is exactly the last 22 bytes, and the disk number
  // follows its 4-byte signature. Giving this archive a comment would make the write land
  // elsewhere.
  zip[zip.size() - 22 + 4] = 1;  // number of this disk
  EXPECT_EQ(openError(zip), "zip: archives split over several disks are not supported");
}

TEST(ZipReader, EveryTruncationFailsCleanly) {
  const std::string zip = testzip::build(
      {testzip::file("manifest.json", "{\"name\":\"x\"}"), testzip::directory("src/"),
       [] {
         Entry e = testzip::file("src/wide.js", "wide");
         e.zip64 = true;
         return e;
       }()},
      {.zip64End = true});
  // The whole archive has to open first; otherwise the loop would pass for a reason unrelated to
  // truncation.
  ASSERT_TRUE(ZipArchive::open(zip));
  // Runs from the empty string to one byte short of the full archive, so each prefix lacks at
  // least the last byte of the end record.
  for (std::size_t n = 0; n < zip.size(); ++n) {
    EXPECT_FALSE(ZipArchive::open(zip.substr(0, n))) << n;
  }
}

TEST(ZipReader, ReadChecksSizeChecksumMethodAndCap) {
  const std::string text = "hello, hello, hello, hello";
  // Builds a single-entry archive, as readOnly requires, and applies the change before building.
  auto one = [&](auto change) {
    Entry e = testzip::file("src/a.js", text);
    change(e);
    return testzip::build({e});
  };
  const std::string deflated = testzip::deflateRaw(text);
  struct Case {
    const char* what;
    std::string zip;
    std::uint64_t cap;
    std::string error;
  };
  // The text is 26 bytes long, so a declared size of 10 is too small and 100 too large. A cap of
  // 10 is exceeded, while a cap of exactly 26 still reads, which makes the limit inclusive.
  const std::vector<Case> cases = {
      {"bad CRC", one([](Entry& e) { e.crc = 1; }), 1 << 20, "zip: checksum error in src/a.js"},
      {"bad CRC stored", one([](Entry& e) {
         e.crc = 1;
         e.method = 0;
       }),
       1 << 20, "zip: checksum error in src/a.js"},
      {"inflates longer than declared", one([](Entry& e) { e.declaredSize = 10; }), 1 << 20,
       "zip: data of src/a.js longer than declared"},
      {"stored longer than declared", one([](Entry& e) {
         e.declaredSize = 10;
         e.method = 0;
       }),
       1 << 20, "zip: data of src/a.js longer than declared"},
      {"inflates shorter than declared", one([](Entry& e) { e.declaredSize = 100; }), 1 << 20,
       "zip: data of src/a.js shorter than declared"},
      {"declares near 2^64", one([](Entry& e) {
         // 2^64 - 2 doesn't fit the 32-bit size field, hence zip64. It is far above the 1 MiB cap,
         // yet the expected error is the shortfall: the cap applies to the bytes actually
         // produced, not to the declared size.
         e.declaredSize = ~0ull - 1;
         e.zip64 = true;
       }),
       1 << 20, "zip: data of src/a.js shorter than declared"},
      {"over the cap", one([](Entry&) {}), 10, "zip: data of src/a.js exceed the read limit"},
      {"exactly the cap", one([](Entry&) {}), text.size(), "<read>"},
      {"deflate stream cut short",
       one([&](Entry& e) { e.compressed = deflated.substr(0, deflated.size() / 2); }), 1 << 20,
       "zip: damaged data in src/a.js"},
      {"not deflate at all", one([](Entry& e) { e.compressed = std::string(40, '\xff'); }), 1 << 20,
       "zip: damaged data in src/a.js"},
      {"bzip2", one([](Entry& e) { e.method = 12; }), 1 << 20,
       "zip: unsupported compression method 12 in src/a.js"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(readError(c.zip, c.cap), c.error);
  }
}

TEST(ZipReader, ReadToHandsAnEntryOverInBoundedPieces) {
  // A megabyte of varied bytes, stored and deflated: the sink sees it whole, in order, in pieces
  // of at most 64 KiB, so extracting it needs no buffer the size of the entry.
  std::string data;
  // The unsigned product wraps modulo 2^32, which is well defined, so every run gets the same
  // digits: "0", "2654435761", "1013904226" and so on. The last number may carry the data a few
  // bytes past 1 MiB, which is why the reads below use a cap of 2 MiB.
  for (std::uint32_t i = 0; data.size() < (1u << 20); ++i) data += std::to_string(i * 2654435761u);
  for (int method : {0, 8}) {
    SCOPED_TRACE(method);
    const std::string zip = testzip::build({testzip::file("src/big.js", data, method)});
    auto archive = ZipArchive::open(zip);
    ASSERT_TRUE(archive) << archive.error().message();
    std::string got;
    std::size_t pieces = 0, largest = 0;
    auto st = archive->readTo(archive->entries()[0], 1 << 21, [&](std::string_view piece) {
      got.append(piece);
      ++pieces;
      largest = std::max(largest, piece.size());
      return ok();
    });
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(got, data);
    // At least 1,048,576 / 65,536 = 16 pieces, so handing the entry over in one block fails.
    EXPECT_GE(pieces, data.size() / 65536);
    EXPECT_LE(largest, 65536u);

    // A sink that fails ends the read with its own error, at once.
    pieces = 0;
    st = archive->readTo(archive->entries()[0], 1 << 21, [&](std::string_view) {
      ++pieces;
      return fail("disk full");
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "disk full");
    // At least 15 more pieces would have followed, so a count of 1 shows that the sink isn't
    // called again after it fails.
    EXPECT_EQ(pieces, 1u);
  }
}

}  // namespace
}  // namespace lumaret

// The helper records of the signed feed: what helpers that know nothing of them make of a feed
// that carries them, the rules a record must pass, the version comparison the host uses on them,
// and reading platform and version from a program file.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "release/feed.h"
#include "release/program_file.h"
#include "support/feed_signing.h"

namespace lumaret {
namespace {

using testing::FeedKey;
using testing::makeFeedKey;
using testing::releasePayload;
using testing::signedFeed;

// Checks the path from a JSON helper record to a usable helper, and the bytes a program file must
// carry to be identified. Feed tests put records into a payload, sign it with the key the fixture
// made, pass it through verifyFeed and ask helperFor for one platform's record. Verifying and
// choosing are separate steps: a bad record leaves the feed valid and only makes helperFor return
// nothing. Program tests need no feed or key; they join a hand-built ELF or PE header to version
// records and hand the bytes to identifyProgram.
constexpr std::string_view kHost = "release.test";
// 64 hex digits, the text length of a SHA-256 digest. The package and the helper records share it,
// as these tests compare digests only as text.
const std::string kDigest(64, 'a');

// Builds a record that passes every rule for kHost, so a case that changes one field shows the
// effect of that field alone. The url has to stay on kHost and under /extensions/, or every case
// expecting a helper would fail.
json::Value helperRecord(std::string_view platform, std::string_view version) {
  json::Value h = json::Value::object();
  h["platform"] = std::string(platform);
  h["version"] = std::string(version);
  h["url"] = "https://release.test/extensions/lumaret-updater-" + std::string(version) + "-" +
             std::string(platform);
  h["sha256"] = kDigest;
  h["size"] = 3'000'000;
  return h;
}

/// A valid Release payload with `helpers` as its "helpers" member.
std::string payloadWith(const json::Value& helpers) {
  auto v = json::parse(
      releasePayload(12, "2.4.0", "https://release.test/extensions/p.zip", kDigest, 4096));
  EXPECT_TRUE(v);
  (*v)["helpers"] = helpers;
  // Encoding happens after the member is set, so `helpers` may have any JSON shape, null included,
  // and still reaches the verifier as part of a signed payload.
  return json::encode(*v, true);
}

class HelperRecords : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so all its tests sign with the same key pair.
  static void SetUpTestSuite() { key_ = makeFeedKey(); }
  static Release verified(const json::Value& helpers) {
    return verifiedPayload(payloadWith(helpers));
  }
  static Release verifiedPayload(std::string_view payload) {
    auto r = verifyFeed(signedFeed(key_, payload), key_.publicKeyBase64);
    EXPECT_TRUE(r) << r.error().message();
    // A failed verification is already recorded by the EXPECT above; the empty Release lets the
    // calling test go on without dereferencing an error.
    return r ? *r : Release{};
  }

 private:
  // Static because googletest creates a new fixture object for each test, while the key must
  // outlive them all.
  static inline FeedKey key_;
};

TEST_F(HelperRecords, TheReleaseReaderOfTodayIgnoresTheMemberWhateverItHolds) {
  // releaseFromJson is what helpers without self-update read the payload with: any "helpers"
  // member, well-formed or not, leaves the Release and its frame as they were.
  const std::vector<json::Value> shapes = {json::Value::array({helperRecord("linux-x64", "1.0.1")}),
                                           json::Value("x"), json::Value::array({1, nullptr}),
                                           json::Value::object({{"size", "big"}})};
  auto plain = json::parse(
      releasePayload(12, "2.4.0", "https://release.test/extensions/p.zip", kDigest, 4096));
  ASSERT_TRUE(plain);
  Release expected;
  // The baseline comes from the same payload without a "helpers" member, so any difference below
  // can only come from that member.
  ASSERT_TRUE(releaseFromJson(*plain, expected));
  for (const json::Value& helpers : shapes) {
    auto v = json::parse(payloadWith(helpers));
    ASSERT_TRUE(v);
    Release read;
    ASSERT_TRUE(releaseFromJson(*v, read)) << helpers.dump();
    // Comparing the encoded frames covers every field that releaseToJson writes in one check.
    EXPECT_EQ(json::encode(releaseToJson(read), false),
              json::encode(releaseToJson(expected), false));
    // And the feed verifies: a malformed helper record never costs the package update.
    Release r = verified(helpers);
    EXPECT_EQ(r.revision, 12) << helpers.dump();
  }
  // shapes[0] is the well-formed record: even a usable helper must not add a member to the frame,
  // which stays at eight.
  const json::Value frame = releaseToJson(verified(shapes[0]));
  EXPECT_EQ(frame.size(), 8u);
  EXPECT_FALSE(frame.contains("helpers"));
}

TEST_F(HelperRecords, ARecordIsUsedOnlyWhenItIsTheOneForThePlatformAndPassesEveryRule) {
  struct Case {
    const char* what;
    // May also replace the record with an array of records, which is how the duplicate cases are
    // made.
    std::function<void(json::Value&)> change;  // applied to the linux-x64 record
    bool used;
  };
  const std::vector<Case> cases = {
      {"valid", [](json::Value&) {}, true},
      {"upper-case digest", [](json::Value& h) { h["sha256"] = std::string(64, 'A'); }, true},
      {"size at the cap", [](json::Value& h) { h["size"] = kMaxHelperBytes; }, true},
      {"four-part version", [](json::Value& h) { h["version"] = "1.0.1.7"; }, true},
      {"size above the cap", [](json::Value& h) { h["size"] = kMaxHelperBytes + 1; }, false},
      {"size 0", [](json::Value& h) { h["size"] = 0; }, false},
      {"size as text", [](json::Value& h) { h["size"] = "3000000"; }, false},
      {"short digest", [](json::Value& h) { h["sha256"] = std::string(63, 'a'); }, false},
      {"digest not hex", [](json::Value& h) { h["sha256"] = std::string(64, 'g'); }, false},
      {"another host", [](json::Value& h) { h["url"] = "https://evil.test/extensions/u"; }, false},
      {"http", [](json::Value& h) { h["url"] = "http://release.test/extensions/u"; }, false},
      {"outside /extensions/", [](json::Value& h) { h["url"] = "https://release.test/u"; }, false},
      {"query", [](json::Value& h) { h["url"] = "https://release.test/extensions/u?a"; }, false},
      {"version with a letter", [](json::Value& h) { h["version"] = "1.0.1b"; }, false},
      {"version empty part", [](json::Value& h) { h["version"] = "1..1"; }, false},
      {"version five parts", [](json::Value& h) { h["version"] = "1.0.0.0.1"; }, false},
      {"version negative", [](json::Value& h) { h["version"] = "-1.0"; }, false},
      {"version as number", [](json::Value& h) { h["version"] = 2; }, false},
      {"second record for the platform",
       [](json::Value& h) {
         // The array is built from the current record before the assignment replaces it, so the
         // valid 1.0.1 record stays beside 1.0.2. Two records for one platform yield no helper,
         // not the higher version.
         h = json::Value::array({h, helperRecord("linux-x64", "1.0.2")});
       },
       false},
      {"second, malformed record for the platform",
       [](json::Value& h) {
         // Only the platform is still readable for sure: size is null and url is a number. The
         // record still counts as a second one for linux-x64, so it rules out the valid record
         // beside it.
         json::Value bad = helperRecord("linux-x64", "1.0.2");
         bad["size"] = nullptr;
         bad["url"] = 5;
         h = json::Value::array({h, bad});
       },
       false},
  };
  for (const Case& c : cases) {
    json::Value linux = helperRecord("linux-x64", "1.0.1");
    c.change(linux);
    // A change that made an array is used as it stands; wrapping it again would nest the records
    // one level too deep.
    json::Value helpers = linux.is_array() ? linux : json::Value::array({linux});
    // Added after the change, so each bad linux-x64 record sits in the same list as a valid record
    // for the other platform.
    helpers.push_back(helperRecord("windows-x64", "1.0.1"));
    const Release r = verified(helpers);
    auto found = helperFor(r, kPlatformLinuxX64, kHost);
    EXPECT_EQ(found.has_value(), c.used) << c.what;
    // The other platform's record is judged on its own.
    EXPECT_TRUE(helperFor(r, kPlatformWindowsX64, kHost)) << c.what;
  }
}

TEST_F(HelperRecords, ReadingFollowsTheFeedsConventionsAndKeepsEveryField) {
  json::Value h = json::Value::object();
  // Member names match whatever their case, and of "url" and "URL" the later one supplies the
  // value expected below.
  h["PLATFORM"] = "linux-x64";
  h["Version"] = "1.0.1";
  h["url"] = "https://release.test/extensions/old";
  h["url "] = "ignored";
  h["URL"] = "https://release.test/extensions/lumaret-updater-1.0.1-linux-x64";
  h["sha256"] = kDigest;
  h["size"] = 123;
  // The text element is skipped, and the record after it is still found.
  const Release r = verified(json::Value::array({"not a record", h}));
  auto found = helperFor(r, kPlatformLinuxX64, kHost);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->platform, "linux-x64");
  EXPECT_EQ(found->version, "1.0.1");
  EXPECT_EQ(found->url, "https://release.test/extensions/lumaret-updater-1.0.1-linux-x64");
  EXPECT_EQ(found->sha256, kDigest);
  EXPECT_EQ(found->size, 123);
  // No record for a platform, an unknown platform, a build without one, a feed without any.
  EXPECT_FALSE(helperFor(r, kPlatformWindowsX64, kHost));
  EXPECT_FALSE(helperFor(r, "", kHost));
  // Here the payload carries "helpers": null, which reads as a feed without helpers.
  EXPECT_FALSE(helperFor(verified(nullptr), kPlatformLinuxX64, kHost));
  // Of several "helpers" members the last non-null one counts, and one that is not a list
  // names no helper.
  auto doc = json::parse(payloadWith(json::Value::array({h})));
  ASSERT_TRUE(doc);
  // Adds a further member to the payload object instead of replacing the list, since the names
  // differ in case. Being null, it leaves the earlier list in force.
  doc->push_back({"HELPERS", nullptr});
  EXPECT_TRUE(helperFor(verifiedPayload(json::encode(*doc, false)), kPlatformLinuxX64, kHost));
  doc->push_back({"Helpers", "no longer a list"});
  EXPECT_FALSE(helperFor(verifiedPayload(json::encode(*doc, false)), kPlatformLinuxX64, kHost));
}

TEST(Versions, AboveIsStrictAndNeedsBothReadable) {
  struct Case {
    const char* a;
    const char* b;
    bool above;
  };
  for (const Case& c : std::vector<Case>{{"1.0.1", "1.0.0", true},
                                         {"1.0.0", "1.0.0", false},
                                         {"1.0", "1.0.0", false},
                                         {"1.0.0", "1.0.1", false},
                                         {"1.10.0", "1.9.9", true},
                                         {"2", "1.99.99.99", true},
                                         {"1.0.1", "x", false},
                                         {"x", "1.0.1", false}}) {
    EXPECT_EQ(versionAbove(c.a, c.b), c.above) << c.a << " vs " << c.b;
  }
}

// ---- Program files ------------------------------------------------------------------------------

std::string elfHeader(unsigned char cls, unsigned char data, int type, int machine) {
  std::string h(64, '\0');
  // The literal is split because a hex escape takes every hex digit that follows: "\x7fE" would be
  // read as one escape, E being a hex digit.
  h.replace(0, 4,
            "\x7f"
            "ELF");
  // Offset 4 holds the class, 2 for 64-bit, and offset 5 the byte order, 1 for little-endian.
  h[4] = static_cast<char>(cls);
  h[5] = static_cast<char>(data);
  h[16] = static_cast<char>(type);
  // The machine number is stored low byte first. 62 and 183 both fit in the low byte, so offset 19
  // stays 0 in these tests.
  h[18] = static_cast<char>(machine & 0xff);
  h[19] = static_cast<char>(machine >> 8);
  return h;
}

std::string peHeader(int machine, int characteristics, int magic) {
  // 0x80 + 26 is 0x9a bytes, so the header ends right after the magic at 0x98 and 0x99.
  std::string h(0x80 + 26, '\0');
  h.replace(0, 2, "MZ");
  // The offset of the PE signature, little-endian: the low byte is 0x80 and the three bytes after
  // it stay 0.
  h[0x3c] = static_cast<char>(0x80);
  // The explicit length keeps the two NUL bytes. Taken as a C string the text would end after
  // "PE", and the replacement would shorten the header and shift every later offset.
  h.replace(0x80, 4, std::string("PE\0\0", 4));
  h[0x84] = static_cast<char>(machine & 0xff);
  h[0x85] = static_cast<char>(machine >> 8);
  // 0x96 is 18 bytes into the file header that starts at 0x84. The DLL case differs from the
  // accepted 0x0022 only by the 0x2000 bit.
  h[0x96] = static_cast<char>(characteristics & 0xff);
  h[0x97] = static_cast<char>(characteristics >> 8);
  h[0x98] = static_cast<char>(magic & 0xff);
  h[0x99] = static_cast<char>(magic >> 8);
  return h;
}

std::string record(std::string_view version) {
  // The closing NUL is part of the record: without it the version has no end and the file is
  // refused. It is added as a one-character string because appending "\0" as a C string would add
  // nothing.
  return std::string(kVersionRecordPrefix) + std::string(version) + std::string(1, '\0');
}

TEST(ProgramFile, PlatformFromTheHeaderAndVersionFromTheOneRecord) {
  const std::string elf = elfHeader(2, 1, 3, 62);
  const std::string pe = peHeader(0x8664, 0x0022, 0x20b);
  // The prefix alone (as a program that searches for records holds it) is no record.
  const std::string searcher = std::string(kVersionRecordPrefix) + std::string(1, '\0');
  struct Case {
    const char* what;
    std::string bytes;
    const char* platform;  // nullptr: refused
    const char* version;
  };
  const std::vector<Case> cases = {
      {"linux", elf + "xx" + record("1.0.1") + "yy", "linux-x64", "1.0.1"},
      {"linux exec", elfHeader(2, 1, 2, 62) + record("2.0.0"), "linux-x64", "2.0.0"},
      {"windows", pe + searcher + record("1.0.0") + searcher, "windows-x64", "1.0.0"},
      {"no record", elf + searcher, nullptr, nullptr},
      {"two records", elf + record("1.0.1") + record("1.0.1"), nullptr, nullptr},
      {"record without its end", elf + std::string(kVersionRecordPrefix) + "1.0.1", nullptr,
       nullptr},
      {"record not a plain version", elf + record("1.0.1-rc"), nullptr, nullptr},
      {"32-bit ELF", elfHeader(1, 1, 3, 62) + record("1.0.1"), nullptr, nullptr},
      {"big-endian ELF", elfHeader(2, 2, 3, 62) + record("1.0.1"), nullptr, nullptr},
      {"ELF object file", elfHeader(2, 1, 1, 62) + record("1.0.1"), nullptr, nullptr},
      {"arm64 ELF", elfHeader(2, 1, 3, 183) + record("1.0.1"), nullptr, nullptr},
      {"truncated ELF", elf.substr(0, 40), nullptr, nullptr},
      {"PE DLL", peHeader(0x8664, 0x2022, 0x20b) + record("1.0.1"), nullptr, nullptr},
      {"PE for x86", peHeader(0x14c, 0x0022, 0x10b) + record("1.0.1"), nullptr, nullptr},
      {"PE32 image", peHeader(0x8664, 0x0022, 0x10b) + record("1.0.1"), nullptr, nullptr},
      {"PE offset beyond the file", pe.substr(0, 0x82), nullptr, nullptr},
      {"a script", "#!/bin/sh\n" + record("1.0.1"), nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto id = identifyProgram(c.bytes);
    // Refused cases carry no version either, so the loop moves on before comparing against null
    // pointers.
    if (!c.platform) {
      EXPECT_FALSE(id) << c.what;
      continue;
    }
    ASSERT_TRUE(id) << c.what << ": " << id.error().message();
    EXPECT_EQ(id->platform, c.platform) << c.what;
    EXPECT_EQ(id->version, c.version) << c.what;
  }
}

TEST(ProgramFile, TheRecordNamesTheReleaseHostAndTheBuildKind) {
  const std::string elf = elfHeader(2, 1, 3, 62);
  const auto built = [](std::string_view host, std::string_view kind) {
    // The fields follow the version record directly, host before build kind, each closed by its
    // own NUL.
    return record("1.0.1") + std::string(kHostField) + std::string(host) + std::string(1, '\0') +
           std::string(kBuildField) + std::string(kind) + std::string(1, '\0');
  };
  auto test = identifyProgram(
      elf + built("updates.example.org:8443", "test:LUMARET_EXTRA_CA_FILE,CMAKE_BUILD_TYPE=Debug"));
  ASSERT_TRUE(test) << test.error().message();
  EXPECT_EQ(test->version, "1.0.1");
  EXPECT_EQ(test->releaseHost, "updates.example.org:8443");
  // The list after "test:" splits at commas only, so the equals sign stays inside its setting.
  EXPECT_EQ(test->testSettings(),
            (std::vector<std::string>{"LUMARET_EXTRA_CA_FILE", "CMAKE_BUILD_TYPE=Debug"}));
  auto release = identifyProgram(elf + built("updates.example.org", kReleaseBuild));
  ASSERT_TRUE(release) << release.error().message();
  EXPECT_EQ(release->buildKind, kReleaseBuild);
  EXPECT_TRUE(release->testSettings().empty());
  // A build from before the fields: no host, which the publisher's tool refuses by name.
  auto older = identifyProgram(elf + record("1.0.1") + "trailing bytes");
  ASSERT_TRUE(older) << older.error().message();
  EXPECT_EQ(older->releaseHost, "");
  // A record cut short is no record to trust.
  EXPECT_FALSE(identifyProgram(elf + record("1.0.1") + std::string(kHostField) + "h" +
                               std::string(1, '\0') + "other"));
  // A host field that is present but empty is refused, whereas the older build above, with no
  // field at all, is accepted and reports an empty host.
  EXPECT_FALSE(identifyProgram(elf + built("", kReleaseBuild)));
}

}  // namespace
}  // namespace lumaret

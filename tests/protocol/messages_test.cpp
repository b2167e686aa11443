// Release and Response records: lenient reading and byte-exact writing.
#include "protocol/messages.h"

#include <gtest/gtest.h>

#include <string>

namespace lumaret {
namespace {

Release sampleRelease() {
  Release r;
  r.schema = 1;
  r.channel = "offline";
  r.version = "2.4.0";
  r.revision = 7;
  r.url = "https://host.test/p.zip";
  r.sha256 = std::string(64, 'a');
  r.size = 1234;
  r.notes = std::vector<std::string>{"修复", ""};
  return r;
}

// A macro so that expected frames can be built by literal concatenation.
#define SAMPLE_RELEASE_JSON                                            \
  R"({"schema":1,"channel":"offline","version":"2.4.0","revision":7,)" \
  R"("url":"https://host.test/p.zip","sha256":")"                      \
  "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"   \
  R"(","size":1234,"notes":["修复",""]})"
const char kSampleReleaseJson[] = SAMPLE_RELEASE_JSON;

TEST(EncodeResponse, ByteExactFrames) {
  const Response all{.state = "restart-required",
                     .error = "e",
                     .release = sampleRelease(),
                     .root = "C:\\Ext",
                     .backupPath = "C:\\Ext\\.lm-updater\\backup-1",
                     .revision = 8};
  const struct {
    const char* what;
    Response response;
    std::string frame;
  } cases[] = {
      {"state only", {.state = "checking"}, R"({"state":"checking"})"},
      {"empty and zero fields are omitted",
       {.state = "ready", .root = "", .revision = 0},
       R"({"state":"ready"})"},
      {"a negative revision is kept",
       {.state = "ready", .revision = -3},
       R"({"state":"ready","revision":-3})"},
      {"all fields in record order", all,
       R"({"state":"restart-required","error":"e","release":)" SAMPLE_RELEASE_JSON
       R"(,"root":"C:\\Ext","backupPath":"C:\\Ext\\.lm-updater\\backup-1","revision":8})"},
      {"byte progress after every other member",
       {.state = "downloading", .revision = 0, .received = 0, .total = 31457280},
       R"({"state":"downloading","received":0,"total":31457280})"},
      {"backslashes escaped",
       {.state = "ready", .root = R"(C:\Users\a b\Lumaret)"},
       R"({"state":"ready","root":"C:\\Users\\a b\\Lumaret"})"},
      // U+2028 is E2 80 A8, U+2029 is E2 80 A9; other non-ASCII text stays as it is.
      {"HTML characters and line separators escaped",
       {.state = "error", .error = "<a>&b\xE2\x80\xA8\xE2\x80\xA9更新"},
       R"({"state":"error","error":"\u003ca\u003e\u0026b\u2028\u2029更新"})"},
      {"invalid UTF-8 becomes the replacement character",
       {.state = "error", .error = std::string("a\xFF") + "b"},
       "{\"state\":\"error\",\"error\":\"a\xEF\xBF\xBD"
       "b\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeResponse(c.response), c.frame) << c.what;
}

TEST(ReleaseToJson, NotesAbsentIsNullAndEmptyIsArray) {
  Release r;
  EXPECT_EQ(json::encode(releaseToJson(r), false),
            R"({"schema":0,"channel":"","version":"","revision":0,"url":"","sha256":"",)"
            R"("size":0,"notes":null})");
  r.notes = std::vector<std::string>{};
  EXPECT_EQ(json::encode(releaseToJson(r), false),
            R"({"schema":0,"channel":"","version":"","revision":0,"url":"","sha256":"",)"
            R"("size":0,"notes":[]})");
}

Result<Release> readRelease(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(v.error());
  Release r;
  if (auto s = releaseFromJson(*v, r); !s) return fail(s.error());
  return r;
}

TEST(ReleaseFromJson, RoundTripsTheWrittenForm) {
  auto r = readRelease(kSampleReleaseJson);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(json::encode(releaseToJson(*r), false), kSampleReleaseJson);
}

TEST(ReleaseFromJson, LenientNamesNullsAndExtras) {
  auto r = readRelease(
      R"({"SCHEMA":1,"Channel":"offline","revision":null,"Revision":5,"extra":{"x":[1]},)"
      R"("notes":null,"url":null})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->schema, 1);
  EXPECT_EQ(r->channel, "offline");
  EXPECT_EQ(r->revision, 5);
  EXPECT_EQ(r->url, "");
  EXPECT_FALSE(r->notes.has_value());
}

TEST(ReleaseFromJson, NullLeavesTheRecordFresh) {
  auto r = readRelease("null");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->schema, 0);
  EXPECT_FALSE(r->notes.has_value());
}

TEST(ReleaseFromJson, WrongTypesAreDecodingErrors) {
  for (const char* text : {R"([])", R"("x")", R"(1)", R"({"schema":"1"})", R"({"revision":1.5})",
                           R"({"size":9223372036854775808})", R"({"channel":1})",
                           R"({"notes":"a"})", R"({"notes":[1]})"}) {
    EXPECT_FALSE(readRelease(text)) << text;
  }
}

}  // namespace
}  // namespace lumaret

// newerVersion: "a is not older than b", with every part read like a scan of one integer.
#include <gtest/gtest.h>

#include "release/feed.h"

namespace lumaret {
namespace {

struct VersionCase {
  const char* a;
  const char* b;
  bool expected;
};

TEST(NewerVersion, ComparesSlotBySlot) {
  const VersionCase cases[] = {
      {"1.2.10", "1.2.9", true},                             // numeric, not textual
      {"1.2.9", "1.2.10", false}, {"1.2", "1.2.0.0", true},  // missing parts are 0, equal is true
      {"1.2.0.0", "1.2", true},   {"1.2", "1.2.1", false},      {"2", "10", false},
      {"10", "2", true},          {"1.2.3.4", "1.2.3.4", true}, {"1.2.3.5", "1.2.3.4", true},
      {"0", "0.0.0.1", false},    {"-1", "0", false},           {"0", "-1", true},
      {"+3", "3", true},          {"007", "7", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(newerVersion(c.a, c.b), c.expected) << c.a << " vs " << c.b;
  }
}

TEST(NewerVersion, UnreadableOnEitherSideIsFalse) {
  const char* unreadable[] = {
      "1.2.3.4.5",  // five parts
      "1..2",       // empty middle part
      "1.2.",       // trailing dot
      ".1",
      "",     // the empty text is one empty part
      "1.x",  // no digit
      "1.+",
      "1.-",
      "1.+-2",
      "1.\n2",  // a line feed among the leading spaces
      "1. \n2",
      "\n1",
      "9223372036854775808",   // one past the largest int64
      "-9223372036854775809",  // one below the smallest
      "1.99999999999999999999999",
  };
  for (const char* v : unreadable) {
    EXPECT_FALSE(newerVersion(v, "0")) << v;
    EXPECT_FALSE(newerVersion("0", v)) << v;
    EXPECT_FALSE(newerVersion(v, v)) << v;
  }
  // An unreadable part decides even when an earlier slot already differs.
  EXPECT_FALSE(newerVersion("2.x", "1"));
  EXPECT_FALSE(newerVersion("2", "1.x"));
}

TEST(NewerVersion, ReadsLikeAFormattedScan) {
  const VersionCase cases[] = {
      {"1.2a", "1.2", true},  // trailing junk ignored: 2a reads as 2
      {"1.2a", "1.3", false},
      {"3.0-beta", "3", true},
      {"1. 2", "1.2", true},      // leading space skipped
      {" \t\r\v\f1", "1", true},  // ASCII spaces other than line feed
      {"\xC2\xA0"
       "1",
       "1", true},  // U+00A0
      {"\xE2\x80\x83"
       "1",
       "1", true},  // U+2003 EM SPACE
      {"\xE3\x80\x80"
       "1",
       "1", true},  // U+3000 IDEOGRAPHIC SPACE
      {"\xE2\x80\xA8"
       "1",
       "1", true},         // U+2028
      {"1\n", "1", true},  // a line feed after the digits is junk
      {"9223372036854775807", "9223372036854775806", true},
      {"-9223372036854775808", "-9223372036854775807", false},
      {"0000000000000000000000000001", "1", true},
      {"0x10", "1", false},  // no base prefixes: 0x10 reads as 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(newerVersion(c.a, c.b), c.expected) << c.a << " vs " << c.b;
  }
  // Characters that are not spaces end the skipping and leave no digit.
  // U+200B is not a space; broken UTF-8 is not a space either.
  for (const char* v : {"\xE2\x80\x8B"
                        "1",
                        "\xFF"
                        "1",
                        "\xC2"
                        "1",
                        "_1"}) {
    EXPECT_FALSE(newerVersion(v, "0")) << v;
  }
}

}  // namespace
}  // namespace lumaret

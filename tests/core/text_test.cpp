#include "core/text.h"

#include <gtest/gtest.h>

#include <string>

namespace lumaret {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Text, Utf8ToUtf16) {
  EXPECT_EQ(utf8ToUtf16(""), u"");
  EXPECT_EQ(utf8ToUtf16("C:\\Ext"), u"C:\\Ext");
  EXPECT_EQ(utf8ToUtf16("\xE5\xBC\xA0\xE4\xB8\x89"), u"\u5F20\u4E09");
  EXPECT_EQ(utf8ToUtf16("\xF0\x9F\x98\x80"), std::u16string({0xD83D, 0xDE00}));
  // One U+FFFD for every byte that does not start a well-formed sequence.
  EXPECT_EQ(utf8ToUtf16("a\xFF"
                        "b"),
            u"a\uFFFDb");
  EXPECT_EQ(utf8ToUtf16("\xE4\xB8"), u"\uFFFD\uFFFD");
  EXPECT_EQ(utf8ToUtf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(utf8ToUtf16(std::string("\0x", 2)), std::u16string(u"\0x", 2));
}

TEST(Text, Utf16ToUtf8) {
  EXPECT_EQ(utf16ToUtf8(u"\u5F20 x"), "\xE5\xBC\xA0 x");
  EXPECT_EQ(utf16ToUtf8(std::u16string({0xD83D, 0xDE00})), "\xF0\x9F\x98\x80");
  EXPECT_EQ(utf16ToUtf8(std::u16string({0xD83D})), kFffd);
  EXPECT_EQ(utf16ToUtf8(std::u16string({0xDE00, 0xD83D})), kFffd + kFffd);
  EXPECT_EQ(utf16ToUtf8(std::u16string({0xD83D, 'a'})), kFffd + "a");
}

TEST(Text, ToValidUtf8) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
       "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {"\xC0\x80", kFffd + kFffd},                          // overlong
      {"\xE0\x9F\xBF", kFffd + kFffd + kFffd},              // overlong
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\xED\xBF\xBF", kFffd + kFffd + kFffd},              // a surrogate
      {"a\x80"
       "b",
       "a" + kFffd + "b"},
      {"\xF0\x9F\x98", kFffd + kFffd + kFffd},
      {"\xF0\x9F\x98"
       "a",
       kFffd + kFffd + kFffd + "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(toValidUtf8(c.in), c.out) << c.in;
}

TEST(Text, SimpleLowerCaseMapping) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"SRC/A.JS", "src/a.js"},
      {"\xC4\xB0", "i"},             // U+0130: simple mapping, not "i" + U+0307
      {"\xE2\x84\xAA", "k"},         // KELVIN SIGN
      {"\xE2\x84\xAB", "\xC3\xA5"},  // ANGSTROM SIGN -> U+00E5
      {"\xC3\x9F", "\xC3\x9F"},      // sharp s has no simple lower-case change
      {"\xE1\xBA\x9E", "\xC3\x9F"},  // CAPITAL SHARP S -> U+00DF
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83"},  // no final-sigma rule
      {"\xC7\x85", "\xC7\x86"},                                  // title case Dz with caron
      {"\xD0\x96\xD0\xAF", "\xD0\xB6\xD1\x8F"},                  // Cyrillic
      {"\xC4\x80\xC4\x81\xC4\x82", "\xC4\x81\xC4\x81\xC4\x83"},  // alternating pairs
      {"\xC5\xB8", "\xC3\xBF"},                                  // Y WITH DIAERESIS -> U+00FF
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // DESERET CAPITAL LONG I (beyond the BMP)
      {"\xEF\xBC\xA1", "\xEF\xBD\x81"},          // FULLWIDTH A
      {"\xE2\x85\xA0", "\xE2\x85\xB0"},          // ROMAN NUMERAL ONE
      {"\xE5\xAE\x89\xE8\xA3\x85.HTML", "\xE5\xAE\x89\xE8\xA3\x85.html"},
      {"a\xFF"
       "B\xC3",
       "a\xFF"
       "b\xC3"},  // invalid bytes kept as they are
  };
  for (const Case& c : cases) EXPECT_EQ(simpleLower(c.in), c.out) << c.in;
  // Lower-case letters and characters without case map to themselves.
  for (char32_t c : {U'a', U'0', U'\u00E9', U'\u0131', U'\u4E2D', U'\U0001F600'}) {
    EXPECT_EQ(simpleLowerChar(c), c);
  }
}

TEST(Text, TrimSpace) {
  EXPECT_EQ(trimSpace(""), "");
  EXPECT_EQ(trimSpace(" \t\r\n\v\f"), "");
  EXPECT_EQ(trimSpace("  a b \n"), "a b");
  // NO-BREAK SPACE, IDEOGRAPHIC SPACE, EN QUAD, NEL, LINE SEPARATOR
  EXPECT_EQ(trimSpace("\xC2\xA0\xE3\x80\x80x\xE2\x80\x80\xC2\x85\xE2\x80\xA8"), "x");
  // ZERO WIDTH SPACE is not white space; invalid bytes stop the trimming.
  EXPECT_EQ(trimSpace("\xE2\x80\x8Bx "), "\xE2\x80\x8Bx");
  EXPECT_EQ(trimSpace(" \xFFx\x80 "), "\xFFx\x80");
  EXPECT_EQ(trimSpace(" \xE3\x80"), "\xE3\x80");
}

}  // namespace
}  // namespace lumaret

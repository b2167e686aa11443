#include "core/encoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lumaret {
namespace {

TEST(Base64, Decodes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"QUJDRA==", "ABCD"},
      {"+/+/", "\xFB\xFF\xBF"},
      {"QR==", "A"},  // spare bits need not be zero
      {"QUJ=", "AB"},
      {"\r\nQU\r\nJD\n", "ABC"},  // CR and LF anywhere are skipped
      {"QQ=\r\n=", "A"},
      {"QQ==\n\n", "A"},
      {"\n", ""},
  };
  for (const Case& c : cases) {
    auto r = decodeBase64(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

TEST(Base64, ErrorOffsets) {
  struct Case {
    std::string in;
    int offset;
  } cases[] = {
      {"QUJ*", 3},       // outside the alphabet
      {"QUJD QUJD", 4},  // space is not skipped
      {"QUJD\tQUJD", 4},
      {"-_==", 0},  // URL alphabet
      {"AB=C", 2},  // one "=" followed by data
      {"QQ=x", 2},
      {"=QQQ", 0},  // padding too early
      {"Q===", 1},
      {"====", 0},
      {"QQ=", 3},  // "==" needed, text ends: its length
      {"QQ=\n", 4},
      {"QUJ=D", 4},  // data after the padding
      {"QQ==QQ==", 4},
      {"QQ==\nx", 5},
      {"QQ", 0},  // missing padding: where the group began
      {"QUI", 0},
      {"QUJDQQ", 4},
      {"QUJDA", 4},  // one lone final symbol
      {"A", 0},
      {"A\nB", 1},  // line breaks inside the group are not counted
      {"QUJD\xC3\xA9", 4},
  };
  for (const Case& c : cases) {
    auto r = decodeBase64(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), "illegal base64 data at input byte " + std::to_string(c.offset))
        << c.in;
  }
}

TEST(Base64, EncodeReadsBack) {
  EXPECT_EQ(encodeBase64(""), "");
  EXPECT_EQ(encodeBase64("A"), "QQ==");
  EXPECT_EQ(encodeBase64("AB"), "QUI=");
  EXPECT_EQ(encodeBase64("ABC"), "QUJD");
  std::string bytes;
  for (int n = 0; n < 70; ++n) {
    auto back = decodeBase64(encodeBase64(bytes));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, bytes);
    bytes.push_back(static_cast<char>(n * 37 + 200));
  }
}

TEST(Hex, EncodeAndDecode) {
  EXPECT_EQ(encodeHex(std::string("\x00\x0f\xab\xff", 4)), "000fabff");
  EXPECT_EQ(*decodeHex("000fABff"), std::string("\x00\x0f\xab\xff", 4));
  EXPECT_EQ(*decodeHex(""), "");
  for (const char* bad : {"0", "abc", "0g", "g0", " 00", "00 ", "0x00", "+1"}) {
    EXPECT_FALSE(decodeHex(bad)) << bad;
  }
}

}  // namespace
}  // namespace lumaret

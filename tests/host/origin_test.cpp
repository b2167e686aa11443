// The caller check: exactly "chrome-extension://" + 32 letters a-p + "/".
#include "host/origin.h"

#include <gtest/gtest.h>

#include <string>

namespace lumaret {
namespace {

// Checks the caller test at two levels: the pattern that accepts a bare 32-letter ID, and the
// function that takes a whole origin string and yields the ID inside it. Both tests start from
// this one valid ID and then refuse near misses that differ from it in one respect, such as
// length, letter range or prefix.
const std::string kId = "abcdefghijklmnopabcdefghijklmnop";

TEST(ExtensionIdPattern, WholeTextOfThirtyTwoLettersAToP) {
  EXPECT_TRUE(extensionIDPattern.matches(kId));
  EXPECT_TRUE(extensionIDPattern.matches(std::string(32, 'p')));
  using namespace std::string_literals;
  // The s suffix keeps the length of each literal, so the last entry really holds 31 letters plus
  // a NUL. It and the newline entry are 32 characters long, so a length check alone would let them
  // through. The backquote and q are the neighbours of a and p in ASCII.
  const std::string refused[] = {
      ""s,
      "bcdefghijklmnopabcdefghijklmnop"s,    // 31
      "abcdefghijklmnopabcdefghijklmnopa"s,  // 33
      "qbcdefghijklmnopabcdefghijklmnop"s,
      "Abcdefghijklmnopabcdefghijklmnop"s,
      "`bcdefghijklmnopabcdefghijklmnop"s,
      "bcdefghijklmnopabcdefghijklmnop\n"s,  // no end-of-line exception
      "abcdefghijklmnopabcdefghijklmno\0"s,
  };
  for (const std::string& bad : refused) {
    // PrintToString makes the newline and the NUL visible in a failure message.
    EXPECT_FALSE(extensionIDPattern.matches(bad)) << testing::PrintToString(bad);
  }
}

TEST(ExtensionIdFromOrigin, AcceptsOnlyTheExactForm) {
  EXPECT_EQ(extensionIdFromOrigin("chrome-extension://" + kId + "/"), kId);
  const std::string refused[] = {
      "chrome-extension://" + kId,         // no final "/"
      "chrome-extension://" + kId + "//",  // two
      "chrome-extension://" + kId + "/x",  // anything after it
      "Chrome-extension://" + kId + "/",   // prefix case
      "chrome-extension://" + std::string("Abcdefghijklmnopabcdefghijklmnop/"),
      "chrome-extension://" + std::string("qbcdefghijklmnopabcdefghijklmnop/"),
      "chrome-extension://" + kId.substr(1) + "/",  // 31 letters
      "chrome-extension://" + kId + "a/",           // 33 letters
      kId + "/",                                    // no prefix
      "chrome-extension:///" + kId + "/",
      "",
      "--install",
      "--prepare-integration",
  };
  for (const std::string& origin : refused) {
    EXPECT_FALSE(extensionIdFromOrigin(origin)) << origin;
  }
}

}  // namespace
}  // namespace lumaret

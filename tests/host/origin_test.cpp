// The caller check: exactly "chrome-extension://" + 32 letters a-p + "/".
#include "host/origin.h"

#include <gtest/gtest.h>

#include <string>

namespace lumaret {
namespace {

const std::string kId = "abcdefghijklmnopabcdefghijklmnop";

TEST(ExtensionIdPattern, WholeTextOfThirtyTwoLettersAToP) {
  EXPECT_TRUE(extensionIDPattern.matches(kId));
  EXPECT_TRUE(extensionIDPattern.matches(std::string(32, 'p')));
  for (const std::string& bad :
       {std::string(), kId.substr(1), kId + "a", "q" + kId.substr(1), "A" + kId.substr(1),
        kId.substr(1) + "\n", "`" + kId.substr(1), kId.substr(0, 31) + std::string(1, '\0')}) {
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

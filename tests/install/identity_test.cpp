// Extension IDs: key branch, Windows path folding and UTF-16 hashing, other platforms' UTF-8.
#include "install/identity.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace lumaret {
namespace {

std::string idOf(std::string_view folder, std::string_view platform = "windows",
                 std::string_view key = "") {
  auto id = extensionID(folder, key, platform);
  EXPECT_TRUE(id) << (id ? "" : id.error().message());
  return id ? *id : std::string();
}

// Expected values computed independently (Python hashlib over the same bytes).
TEST(ExtensionId, KnownAnswers) {
  EXPECT_EQ(idOf("C:\\Ext"), "ejcbdnjfbkkpfpkbcgdldcnijicopmnd");
  EXPECT_EQ(idOf("C:\\Users\\张伟\\Documents\\Lumaret"), "kbbafilbgffcofiglaodllbmkfdjfnfn");
  EXPECT_EQ(idOf("/home/user/Lumaret", "linux"), "eofjbpkcdmfkohafhjmiegdmbddlfbff");
  // SHA-256 of zero bytes starts e3 b0 c4 42 ...
  EXPECT_EQ(idOf(""), "odlameecjipmbmbejkplpemijjgpljce");
  EXPECT_EQ(idOf("", "linux"), "odlameecjipmbmbejkplpemijjgpljce");
  // Key: base64 of the bytes 0x01..0x27.
  EXPECT_EQ(idOf("C:\\Ext", "windows", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYn"),
            "jjcfimejjljfpcibdjjobingfbgmfhfi");
}

TEST(ExtensionId, OnlyTheDriveLetterIsFolded) {
  EXPECT_EQ(idOf("c:\\Ext"), idOf("C:\\Ext"));
  EXPECT_NE(idOf("C:\\ext"), idOf("C:\\Ext"));
  EXPECT_NE(idOf("C:\\Ext\\"), idOf("C:\\Ext"));
  EXPECT_NE(idOf("C:/Ext"), idOf("C:\\Ext"));
  // Without ':' as second byte nothing changes: UNC, relative, one byte.
  EXPECT_NE(idOf("\\\\server\\share\\Ext"), idOf("\\\\SERVER\\share\\Ext"));
  EXPECT_NE(idOf("ext"), idOf("Ext"));
  EXPECT_NE(idOf("c"), idOf("C"));
  // Folding is for Windows only.
  EXPECT_NE(idOf("c:\\Ext", "linux"), idOf("C:\\Ext", "linux"));
}

TEST(ExtensionId, WindowsHashesUtf16OtherPlatformsUtf8) {
  EXPECT_NE(idOf("C:\\Users\\张伟\\Lumaret", "windows"), idOf("C:\\Users\\张伟\\Lumaret", "linux"));
  EXPECT_NE(idOf("/a", "windows"), idOf("/a", "linux"));
  // Only the exact lower-case name selects UTF-16.
  EXPECT_EQ(idOf("/a", "Windows"), idOf("/a", "linux"));
  EXPECT_EQ(idOf("/a", "darwin"), idOf("/a", "linux"));
}

TEST(ExtensionId, KeyDecidesAloneAndCrLfAreSkipped) {
  const std::string key = "QUJDREVG";
  std::string a = idOf("C:\\One", "windows", key);
  EXPECT_EQ(a, idOf("D:\\Two", "windows", key));
  EXPECT_EQ(a, idOf("/three", "linux", key));
  EXPECT_EQ(a, idOf("C:\\One", "windows", "QUJD\r\nREVG"));
  EXPECT_NE(a, idOf("C:\\One", "windows", "QUJDREVH"));
}

TEST(ExtensionId, BadKeyReportsTheOffset) {
  struct Case {
    std::string key;
    std::string message;
  } cases[] = {
      {"AB$D", "illegal base64 data at input byte 2"},
      {"QUJD\nRE!G", "illegal base64 data at input byte 7"},
  };
  for (const auto& c : cases) {
    auto id = extensionID("C:\\Ext", c.key, "windows");
    ASSERT_FALSE(id) << c.key;
    EXPECT_EQ(id.error().message(), c.message);
  }
}

TEST(ExtensionId, EveryResultMatchesThePattern) {
  const std::regex pattern("^[a-p]{32}$");
  const char* folders[] = {"",       "C",           "C:\\",    "c:\\Lumaret", "\\\\srv\\s\\x",
                           "/tmp/x", "D:\\路径\\😀", "\xff\xfe"};
  for (const char* folder : folders) {
    for (const char* platform : {"windows", "linux"}) {
      std::string id = idOf(folder, platform);
      EXPECT_TRUE(std::regex_match(id, pattern)) << folder << " " << platform << " " << id;
    }
  }
}

}  // namespace
}  // namespace lumaret

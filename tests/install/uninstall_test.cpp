// The uninstaller's pieces that need no installation: which names in the state directory it
// may remove, and taking the POSIX registrations away again. Whole install-then-uninstall runs
// are in installer_test.cpp (they share its fixture and, under Wine, its registry wrapper) and
// in the integration tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/path.h"
#include "core/texts.h"
#include "folder/durable.h"
#include "install/entry.h"
#include "install/guide.h"
#include "install/registration.h"
#include "platform/platform.h"
#include "support/support_env.h"
#include "support/support_tempdir.h"

namespace lumaret {
namespace {

constexpr bool kWindows = kNativePathStyle == PathStyle::kWindows;

TEST(UninstallNames, OnlyNamesTheProgramWrites) {
  const std::string hex64(64, 'a');
  struct Case {
    std::string name;
    bool guide, lock, temp;
  };
  const std::vector<Case> cases = {
      {guidePageName("/x/Lumaret"), true, false, false},
      {"完成安装-0123456789ab.html", true, false, false},
      {"完成安装-0123456789AB.html", false, false, false},  // upper-case hex: not ours
      {"完成安装-0123456789a.html", false, false, false},
      {"完成安装-0123456789abc.html", false, false, false},
      {"完成安装-0123456789ab.htm", false, false, false},
      {"完成安装-0123456789ab.html.bak", false, false, false},
      {"x完成安装-0123456789ab.html", false, false, false},
      {baseName(folderLockPath("/s", "/x/Lumaret")), false, true, false},
      {hex64 + ".lock", false, true, false},
      {std::string(63, 'a') + ".lock", false, false, false},
      {std::string(65, 'a') + ".lock", false, false, false},
      {std::string(63, 'a') + "g.lock", false, false, false},
      {std::string(63, 'a') + "A.lock", false, false, false},
      {"install.lock", false, false, false},  // removed by name, not by pattern
      {".write-0", false, false, true},
      {".write-4294967295", false, false, true},
      {".write-4294967296", false, false, false},
      {".write-", false, false, false},
      {".write-12a", false, false, false},
      {".write-+1", false, false, false},
      {"config.json", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isGuidePageName(c.name), c.guide) << c.name;
    EXPECT_EQ(isFolderLockName(c.name), c.lock) << c.name;
    EXPECT_EQ(isTempFileName(c.name), c.temp) << c.name;
  }
}

TEST(Unregistration, RemovesEveryManifestCopyAndTidiesOnlyEmptyFolders) {
  if (kWindows) GTEST_SKIP() << "registry values: installer_test.cpp under the Wine wrapper";
  testing::TempDir dir;
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", dir.join("config"));
  const std::string manifest = dir.write("m.json", "{}");
  // Chromium is in use (its profile holds data); Vivaldi is there and has another host.
  dir.write("config/chromium/Local State", "{}");
  dir.write("config/vivaldi/NativeMessagingHosts/org.example.other.json", "{}");
  ASSERT_TRUE(registerHost(manifest));

  std::vector<std::string> removed;
  ASSERT_TRUE(unregisterHost([&](std::string_view where) { removed.emplace_back(where); }));
  const std::string file = "NativeMessagingHosts/com.kestrova.lumaret_updater.json";
  std::vector<std::string> expected;
  for (const char* browser : {"google-chrome", "chromium", "microsoft-edge", "vivaldi"}) {
    expected.push_back(joinPath(dir.join("config"), std::string(browser) + "/" + file));
  }
  EXPECT_EQ(removed, expected);
  // Folders the installer created for browsers that are not there go again; the browsers' own
  // folders and another host's manifest stay.
  EXPECT_FALSE(dir.exists("config/google-chrome"));
  EXPECT_FALSE(dir.exists("config/microsoft-edge"));
  EXPECT_FALSE(dir.exists("config/chromium/NativeMessagingHosts"));
  EXPECT_EQ(dir.read("config/chromium/Local State"), "{}");
  EXPECT_TRUE(dir.exists("config/vivaldi/NativeMessagingHosts/org.example.other.json"));

  // Nothing registered: success, nothing reported.
  removed.clear();
  ASSERT_TRUE(unregisterHost([&](std::string_view where) { removed.emplace_back(where); }));
  EXPECT_TRUE(removed.empty());

  // A copy that cannot be removed stops the run with the failure text.
  dir.write("config/microsoft-edge/NativeMessagingHosts/com.kestrova.lumaret_updater.json/x", "");
  Status failed = unregisterHost([](std::string_view) {});
  ASSERT_FALSE(failed);
  const std::string prefix = formatMessage(text::kUnregisterFailedFormat, {""});
  EXPECT_EQ(failed.error().message().rfind(prefix, 0), 0u) << failed.error().message();
}

// A run ended (killed, a power cut) right after removing a manifest copy leaves that browser's
// empty folders; the next run, which finds no copy there, still tidies them.
TEST(Unregistration, ARerunTidiesWhatAnEndedRunLeft) {
  if (kWindows) GTEST_SKIP() << "registry values: installer_test.cpp under the Wine wrapper";
  testing::TempDir dir;
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", dir.join("config"));
  const std::string manifest = dir.write("m.json", "{}");
  dir.write("config/chromium/Local State", "{}");
  ASSERT_TRUE(registerHost(manifest));
  const std::string file = "NativeMessagingHosts/com.kestrova.lumaret_updater.json";
  // What the ended run did: the copies of these two are gone, their folders are not.
  ASSERT_TRUE(platform::removePath(dir.join("config/google-chrome/" + file)));
  ASSERT_TRUE(platform::removePath(dir.join("config/chromium/" + file)));

  std::vector<std::string> removed;
  ASSERT_TRUE(unregisterHost([&](std::string_view where) { removed.emplace_back(where); }));
  EXPECT_EQ(removed.size(), 1u);  // microsoft-edge's copy
  EXPECT_FALSE(dir.exists("config/google-chrome"));
  EXPECT_FALSE(dir.exists("config/microsoft-edge"));
  EXPECT_FALSE(dir.exists("config/chromium/NativeMessagingHosts"));
  EXPECT_EQ(dir.read("config/chromium/Local State"), "{}");
}

// Without an absolute folder for the state, the uninstaller stops before touching anything:
// removing the registrations alone would leave the files where no later run finds them.
TEST(Uninstall, NoAbsoluteStateFolderTouchesNothing) {
  testing::TempDir dir;
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", dir.join("config"));
  testing::ScopedEnv localAppData("LOCALAPPDATA", "");
  testing::ScopedEnv xdgData("XDG_DATA_HOME", "");
  testing::ScopedEnv home("HOME", "relative-home");
  const std::string copy =
      "config/google-chrome/NativeMessagingHosts/com.kestrova.lumaret_updater.json";
  if (!kWindows) dir.write(copy, "{}");
  EXPECT_EQ(runUninstall(InstallSettings{}), 1);
  if (!kWindows) {
    EXPECT_EQ(dir.read(copy), "{}");
  }
}

}  // namespace
}  // namespace lumaret

// The installer's own pieces: the host manifest's bytes, the registration and the folder
// question where they can run here, and whole runs with the folder question answered by the
// test. On Linux the whole program is also driven through the executable (integration tests);
// under Wine this is where reg.exe, powershell.exe and rundll32.exe are exercised for real.
#include "install/installer.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/crypto.h"
#include "core/path.h"
#include "core/text.h"
#include "core/texts.h"
#include "folder/durable.h"
#include "folder/validate.h"
#include "install/dialog.h"
#include "install/entry.h"
#include "install/guide.h"
#include "install/identity.h"
#include "install/open_record.h"
#include "install/registration.h"
#include "install/release_stand_in.h"
#include "platform/platform.h"
#include "release/feed.h"
#include "selfupdate/feed_trust.h"
#include "support/feed_signing.h"
#include "support/folder_fixture.h"
#include "support/support_env.h"
#include "support/support_tempdir.h"

namespace lumaret {
namespace {

constexpr bool kWindows = kNativePathStyle == PathStyle::kWindows;

TEST(HostManifest, MembersInOrderEveryOriginAndEscapedPath) {
  const std::map<std::string, std::string> roots = {{"pppppppppppppppppppppppppppppppp", "C:\\b"},
                                                    {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "C:\\a"}};
  EXPECT_EQ(hostManifest(roots, "C:\\Users\\张 <&>\\Lumaret Updater\\lumaret-updater.exe"),
            "{\n"
            "  \"allowed_origins\": [\n"
            "    \"chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/\",\n"
            "    \"chrome-extension://pppppppppppppppppppppppppppppppp/\"\n"
            "  ],\n"
            "  \"description\": \"Lumaret official website updater\",\n"
            "  \"name\": \"com.kestrova.lumaret_updater\",\n"
            "  \"path\": \"C:\\\\Users\\\\张 \\u003c\\u0026\\u003e\\\\Lumaret "
            "Updater\\\\lumaret-updater.exe\",\n"
            "  \"type\": \"stdio\"\n"
            "}");
}

TEST(Registration, RegistryKeysOfBothBrowsers) {
  EXPECT_EQ(registryKey(kRegistryBrowsers[0]),
            "HKCU\\Software\\Google\\Chrome\\NativeMessagingHosts\\com.kestrova.lumaret_updater");
  EXPECT_EQ(registryKey(kRegistryBrowsers[1]),
            "HKCU\\Software\\Microsoft\\Edge\\NativeMessagingHosts\\com.kestrova.lumaret_updater");
}

/// The default value of a registry key, or "" when absent. Read through reg.exe EXPORT, whose
/// file is UTF-16 (QUERY prints in the console code page and loses non-ASCII letters).
std::string queryDefaultValue(const std::string& key) {
  testing::TempDir dir;
  const std::string file = dir.join("key.reg");
  auto ran = platform::runProcess("reg.exe", {"EXPORT", key, file, "/y"},
                                  {.captureStdout = true, .mergeStderr = true});
  if (!ran || ran->exitCode != 0) return "";
  auto bytes = platform::readFile(file);
  if (!bytes || bytes->size() < 2) return "";
  std::u16string units;
  for (std::size_t i = 2; i + 1 < bytes->size(); i += 2) {  // after the byte-order mark
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>((*bytes)[i]) |
                                          static_cast<unsigned char>((*bytes)[i + 1]) << 8));
  }
  const std::string text = utf16ToUtf8(units);
  const auto at = text.find("\n@=\"");
  if (at == std::string::npos) return "";
  std::string value;
  for (std::size_t i = at + 4; i < text.size() && text[i] != '"'; ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) ++i;  // \\ and \" stand for one character
    value.push_back(text[i]);
  }
  return value;
}

TEST(Registration, RegistryValuesPointAtTheManifest) {
  if (!kWindows) GTEST_SKIP() << "the registry exists on Windows only";
  if (platform::envVar("LUMARET_TEST_OPEN_RECORD").empty()) {
    GTEST_SKIP() << "runs in the Wine desktop wrapper, which owns the registry values";
  }
  // reg.exe gets the path as one argument, spaces and non-ASCII letters included.
  const std::string manifest = "C:\\Users\\张 伟\\AppData\\Local\\Lumaret Updater\\" +
                               std::string(kNativeHostName) + ".json";
  ASSERT_TRUE(registerHost(manifest));
  for (std::string_view browser : kRegistryBrowsers) {
    EXPECT_EQ(queryDefaultValue(registryKey(browser)), manifest) << browser;
  }
  const std::string other = "C:\\other.json";
  ASSERT_TRUE(registerHost(other));  // an existing value is overwritten without a question
  EXPECT_EQ(queryDefaultValue(registryKey(kRegistryBrowsers[1])), other);
}

TEST(Registration, ManifestCopiesForEveryBrowserInTheConfigFolder) {
  if (kWindows) GTEST_SKIP() << "registration on POSIX writes manifest copies";
  testing::TempDir dir;
  const std::string manifest = dir.write("m.json", "{\"name\": \"x\"}");
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", dir.join("config"));
  // Of the browsers registered only where their folder exists, two have one.
  dir.write("config/vivaldi/Local State", "{}");
  dir.write("config/BraveSoftware/Brave-Browser/Local State", "{}");
  ASSERT_TRUE(registerHost(manifest));
  for (const ConfigBrowser& browser : kConfigBrowsers) {
    const std::string copy = "config/" + std::string(browser.folder) +
                             "/NativeMessagingHosts/com.kestrova.lumaret_updater.json";
    const bool wanted = browser.always || browser.folder == "vivaldi" ||
                        browser.folder == "BraveSoftware/Brave-Browser";
    EXPECT_EQ(dir.exists(copy), wanted) << browser.folder;
    if (wanted) {
      EXPECT_EQ(dir.read(copy), "{\"name\": \"x\"}") << browser.folder;
    } else {
      EXPECT_FALSE(dir.exists("config/" + std::string(browser.folder)));
    }
  }

  // Without XDG_CONFIG_HOME (or with a relative one) the folder is $HOME/.config.
  testing::ScopedEnv relative("XDG_CONFIG_HOME", "relative");
  testing::ScopedEnv home("HOME", dir.join("home"));
  ASSERT_TRUE(registerHost(manifest));
  EXPECT_TRUE(
      dir.exists("home/.config/chromium/NativeMessagingHosts/"
                 "com.kestrova.lumaret_updater.json"));

  // The first failure stops: Chrome's folder cannot be made, the others are not attempted.
  testing::ScopedEnv broken("XDG_CONFIG_HOME", dir.join("broken"));
  dir.write("broken/google-chrome", "a file where a folder belongs");
  Status failed = registerHost(manifest);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().rfind("注册更新助手失败：", 0), 0u)
      << failed.error().message();
  EXPECT_FALSE(dir.exists("broken/chromium"));
}

TEST(FolderQuestion, DialogThatAnswersNothingIsCancelled) {
  // Wine's powershell.exe shows no dialog: it ends with status 0 and prints nothing. An empty
  // answer must not become the current directory.
  if (!kWindows) GTEST_SKIP() << "on POSIX the question reads this process's standard input";
  auto answer = askInstallDirectory();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), text::kDialogCancelled);
}

/// A whole installer run with the folder question answered by the test. The guide's opener
/// records instead of opening: on Linux a stand-in xdg-open; under Wine the recording browser
/// that the ctest wrapper configured (without it the run is skipped, as rundll32 would start a
/// real browser).
class InstallRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kWindows) {
      record_ = platform::envVar("LUMARET_TEST_OPEN_RECORD");
      if (record_.empty()) GTEST_SKIP() << "needs the recording browser of the Wine wrapper";
    } else {
      record_ = dir.join("opened.txt");
      ASSERT_TRUE(platform::writeFile(joinPath(dir.mkdir("bin"), "xdg-open"),
                                      "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record_ + "'\n",
                                      0700));
      env_.push_back(std::make_unique<testing::ScopedEnv>(
          "PATH", dir.join("bin") + ":" + platform::envVar("PATH")));
      env_.push_back(std::make_unique<testing::ScopedEnv>("XDG_CONFIG_HOME", dir.join("config")));
    }
  }

  Status run(std::string answer, const testing::ReleaseStandIn& release) {
    ::testing::internal::CaptureStdout();
    Status done = installWith(release.settings(state()),
                              [answer]() -> Result<std::string> { return answer; });
    out = ::testing::internal::GetCapturedStdout();
    return done;
  }

  std::string state() const { return dir.join("state 状态"); }
  std::string statePath(std::string_view name) const { return joinPath(state(), name); }

  testing::TempDir dir;
  std::string out;
  std::string record_;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env_;
};

TEST_F(InstallRun, FreshFolderEndToEnd) {
  testing::ReleaseStandIn release;
  const std::string chosen = dir.mkdir("chosen");
  Status done = run("  " + chosen + "\n", release);  // surrounding white space is removed
  ASSERT_TRUE(done) << done.error().message();

  const std::string folder = joinPath(chosen, "Lumaret");
  auto id = extensionID(folder, testing::PackageSpec{}.key, kIdentityPlatform);
  ASSERT_TRUE(id);
  const std::string page = statePath(guidePageName(folder));
  EXPECT_EQ(out, std::string(text::kPreparing) + "\n" + std::string(text::kProgressFeed) + "\n" +
                     std::string(text::kProgressDownload) + "\n" +
                     std::string(text::kProgressInstall) + "\n" +
                     std::string(text::kConfiguredPrefix) + " " + folder + "\n" +
                     std::string(text::kGuidePrefix) + " " + page + "\n");

  // The host executable is a copy of this very program.
  auto self = platform::executablePath();
  ASSERT_TRUE(self);
  const std::string copy = statePath(hostCopyName(release.kStandInProgramVersion));
  EXPECT_TRUE(platform::readFile(copy).value() == platform::readFile(*self).value());
  const std::string manifestPath = statePath(std::string(kNativeHostName) + ".json");
  EXPECT_EQ(platform::readFile(manifestPath).value(), hostManifest({{*id, folder}}, copy));
  // Content only: the layout of both files is pinned by their own tests.
  auto recorded = json::parse(platform::readFile(statePath("config.json")).value());
  ASSERT_TRUE(recorded);
  EXPECT_EQ(*recorded, json::Value({{"roots", {{*id, folder}}}}));
  if (kWindows) {
    for (std::string_view browser : kRegistryBrowsers) {
      EXPECT_EQ(queryDefaultValue(registryKey(browser)), manifestPath) << browser;
    }
  } else {
    for (const ConfigBrowser& browser : kConfigBrowsers) {
      if (!browser.always) continue;
      EXPECT_EQ(dir.read("config/" + std::string(browser.folder) +
                         "/NativeMessagingHosts/com.kestrova.lumaret_updater.json"),
                platform::readFile(manifestPath).value())
          << browser.folder;
    }
  }
  // Linux gets the path; Wine's browser gets a file URL of it.
  const std::string opened = testing::waitForOpenRecord(record_);
  EXPECT_NE(opened.find(kWindows ? testing::pageNameDigits(guidePageName(folder)) : page),
            std::string::npos)
      << opened;
  // The installer lock was released.
  EXPECT_TRUE(lockFile(statePath("install.lock")));

  // Again with the same folder: adopted, one entry, everything rewritten.
  ASSERT_TRUE(run(chosen, release));
  EXPECT_EQ(out.find(text::kProgressFeed), std::string::npos);
  Config config;
  ASSERT_TRUE(readJSON(statePath("config.json"),
                       [&](const json::Value& v) { return configFromJson(v, config); }));
  EXPECT_EQ(config.roots->size(), 1u);
}

TEST_F(InstallRun, IdConflictWritesNothingFurther) {
  testing::ReleaseStandIn release;
  const std::string chosen = dir.mkdir("chosen");
  // The release carries the same key as a folder recorded before: same ID, other folder.
  auto id = extensionID("", testing::PackageSpec{}.key, kIdentityPlatform);
  ASSERT_TRUE(platform::makeDirs(state(), 0700));
  const std::string config = "{\n  \"roots\": {\n    \"" + *id + "\": \"elsewhere\"\n  }\n}";
  ASSERT_TRUE(platform::writeFile(statePath("config.json"), config, 0600));

  Status done = run(chosen, release);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), text::kIdConflict);
  EXPECT_TRUE(dir.exists(joinPath(baseName(chosen), "Lumaret")));  // the new folder stays
  EXPECT_EQ(platform::readFile(statePath("config.json")).value(), config);
  EXPECT_FALSE(platform::fileKind(statePath(hostCopyName(release.kStandInProgramVersion)), false));
  EXPECT_FALSE(platform::fileKind(statePath(std::string(kNativeHostName) + ".json"), false));
}

TEST_F(InstallRun, HeldInstallerLockStopsAtOnce) {
  testing::ReleaseStandIn release;
  ASSERT_TRUE(platform::makeDirs(state(), 0700));
  auto held = lockFile(statePath("install.lock"));
  ASSERT_TRUE(held);
  bool asked = false;
  ::testing::internal::CaptureStdout();
  Status done = installWith(release.settings(state()), [&]() -> Result<std::string> {
    asked = true;
    return dir.path();
  });
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), text::kInstallerBusy);
  EXPECT_FALSE(asked);
}

/// Every entry below `root`, links not followed: files with their bytes, folders as "/".
std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> out;
  auto entries = platform::listDir(root);
  if (!entries) return out;
  for (const platform::DirEntry& entry : *entries) {
    const std::string path = joinPath(root, entry.name);
    if (entry.kind == platform::FileKind::kDirectory) {
      out[entry.name] = "/";
      for (auto& [name, bytes] : tree(path)) out[entry.name + "/" + name] = bytes;
    } else {
      auto bytes = platform::readFile(path);
      out[entry.name] = bytes ? *bytes : "(unreadable)";
    }
  }
  return out;
}

struct Uninstalled {
  int status;
  std::string out;
  std::string err;
};

Uninstalled uninstallWith(const InstallSettings& settings) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int status = runUninstall(settings);
  std::string out = ::testing::internal::GetCapturedStdout();
  return {status, std::move(out), ::testing::internal::GetCapturedStderr()};
}

std::string line(std::string_view prefix, std::string_view value) {
  return std::string(prefix) + " " + std::string(value) + "\n";
}

std::string line(std::string_view text) { return std::string(text) + "\n"; }

Status addRegistryValue(const std::string& key, const std::string& name) {
  auto ran = platform::runProcess("reg.exe",
                                  {"ADD", key, "/v", name, "/t", "REG_SZ", "/d", "kept", "/f"}, {});
  if (!ran) return fail(ran.error());
  if (ran->exitCode != 0) return fail("reg.exe ADD failed");
  return ok();
}

TEST_F(InstallRun, UninstallRemovesWhatTheInstallWroteAndNoUserData) {
  testing::ReleaseStandIn release;
  const std::string chosen = dir.mkdir("chosen");
  ASSERT_TRUE(run(chosen, release));  // a fresh folder: its lock file is in the state folder
  const std::string folder = joinPath(chosen, "Lumaret");
  dir.write("chosen/Lumaret/.lm-updater/journal.json", "{\"phase\": \"complete\"}");
  dir.write("chosen/Lumaret/.lm-updater/backup-1/learning-data.json", "{\"words\": [\"卢玛瑞\"]}");
  const auto before = tree(chosen);
  // Another program's value in Edge's key: the key must stay, with that value.
  const std::string edgeKey = registryKey(kRegistryBrowsers[1]);
  if (kWindows) {
    ASSERT_TRUE(addRegistryValue(edgeKey, "Other"));
  }

  const Uninstalled done = uninstallWith(release.settings(state()));
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.err, "");
  std::string expected;
  if (kWindows) {
    for (std::string_view browser : kRegistryBrowsers) {
      expected += line(text::kUnregisteredPrefix, registryKey(browser));
    }
  } else {
    for (const ConfigBrowser& browser : kConfigBrowsers) {
      if (!browser.always) continue;
      expected += line(text::kUnregisteredPrefix,
                       joinPath(dir.join("config"), std::string(browser.folder) +
                                                        "/NativeMessagingHosts/"
                                                        "com.kestrova.lumaret_updater.json"));
    }
  }
  for (const std::string& name :
       {std::string(kNativeHostName) + ".json", std::string(kRegistrationRecordName),
        std::string("config.json"), hostCopyName(release.kStandInProgramVersion),
        baseName(folderLockPath(state(), folder)), guidePageName(folder)}) {
    expected += line(text::kRemovedPrefix, statePath(name));
  }
  expected += line(text::kRemovedPrefix, state());
  expected += line(text::kUninstalled) + line(text::kFolderKeptPrefix, folder) +
              line(text::kDataStays) + line(text::kRemoveFromBrowser);
  EXPECT_EQ(done.out, expected);

  EXPECT_FALSE(platform::fileKind(state(), false));
  EXPECT_EQ(tree(chosen), before);  // the extension folder, byte for byte
  if (kWindows) {
    for (std::string_view browser : kRegistryBrowsers) {
      EXPECT_EQ(queryDefaultValue(registryKey(browser)), "") << browser;
    }
    auto chrome = platform::userRegistryKey(registrySubkey(kRegistryBrowsers[0]));
    ASSERT_TRUE(chrome);
    EXPECT_FALSE(chrome->exists);
    auto edge = platform::userRegistryKey(registrySubkey(kRegistryBrowsers[1]));
    ASSERT_TRUE(edge);
    EXPECT_TRUE(edge->exists);
    EXPECT_EQ(edge->values, 1u);
    EXPECT_FALSE(edge->defaultValueSet);
    (void)platform::runProcess("reg.exe", {"DELETE", edgeKey, "/f"}, {});
  } else {
    EXPECT_FALSE(dir.exists("config/google-chrome"));
  }

  // Again: nothing is installed, and it says so in one line.
  const Uninstalled again = uninstallWith(release.settings(state()));
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, line(text::kNothingInstalled));
  EXPECT_EQ(again.err, "");
  EXPECT_FALSE(platform::fileKind(state(), false));
}

TEST_F(InstallRun, KeepsANewerRegisteredCopyReplacesOlderOnesAndUninstallRemovesEvery) {
  testing::ReleaseStandIn release;
  const std::string chosen = dir.mkdir("chosen");
  ASSERT_TRUE(run(chosen, release));
  const std::string manifestPath = statePath(std::string(kNativeHostName) + ".json");
  const std::string mine = statePath(hostCopyName(release.kStandInProgramVersion));
  ASSERT_EQ(manifestProgram(manifestPath).value(), mine);
  auto record = readRegistrationRecord(state());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->program, mine);
  EXPECT_EQ(record->manifests.size(), kWindows ? 0u : 3u);  // the browsers always registered
  const auto registerCopy = [&](const std::string& copy) {
    record->program = copy;  // a replacement's order: the record, then the manifests
    ASSERT_TRUE(writeRegistrationRecord(state(), *record));
    ASSERT_TRUE(repointManifest(manifestPath, copy));
  };

  // A replacement has registered a newer helper since. Installing again keeps it only when the
  // state directory shows that it came through a feed signed by a key this installer trusts and
  // that is not revoked there, with the bytes it had then; otherwise this program's copy is
  // registered again and the newer one goes.
  const std::string newer = statePath(hostCopyName("99.0.0"));
  const std::string trusted = release.settings(state()).feedPublicKeys.at(0);
  const std::string leaked = testing::makeFeedKey().publicKeyBase64;
  const std::string newerDigest = sha256Hex("newer helper");
  struct Origin {
    const char* what;
    std::vector<std::string> keys;  ///< empty: no record at all
    std::string digest;
    bool revokeTrusted;
  };
  for (const Origin& o : std::vector<Origin>{
           {"no origin recorded", {}, newerDigest, false},
           {"a key the installer does not trust", {leaked}, newerDigest, false},
           {"the installer's key, revoked since", {trusted}, newerDigest, true},
           {"other bytes than the recorded ones", {trusted}, sha256Hex("other"), false},
       }) {
    SCOPED_TRACE(o.what);
    (void)platform::removePath(statePath(std::string(kCopyOriginsName)));
    for (const std::string& key : {trusted, leaked}) {
      (void)platform::removePath(statePath(std::string(kRevokedKeyPrefix) + feedKeyId(key)));
    }
    ASSERT_TRUE(platform::writeFile(newer, "newer helper", 0700));
    if (!o.keys.empty()) {
      ASSERT_TRUE(recordCopyOrigin(state(), baseName(newer), o.digest, o.keys));
    }
    if (o.revokeTrusted) {
      ASSERT_TRUE(platform::writeFile(
          statePath(std::string(kRevokedKeyPrefix) + feedKeyId(trusted)), trusted + "\n", 0600));
    }
    registerCopy(newer);
    ASSERT_TRUE(run(chosen, release));
    EXPECT_EQ(out.find(text::kNewerHostKeptFormat.substr(0, 12)), std::string::npos) << out;
    EXPECT_EQ(manifestProgram(manifestPath).value(), mine);
    EXPECT_FALSE(platform::fileKind(newer, false));
  }
  (void)platform::removePath(statePath(std::string(kRevokedKeyPrefix) + feedKeyId(trusted)));
  ASSERT_TRUE(platform::writeFile(newer, "newer helper", 0700));
  ASSERT_TRUE(recordCopyOrigin(state(), baseName(newer), newerDigest, {leaked, trusted}));
  registerCopy(newer);
  ASSERT_TRUE(run(chosen, release));
  EXPECT_NE(out.find(formatMessage(text::kNewerHostKeptFormat,
                                   {"99.0.0", release.kStandInProgramVersion}) +
                     "\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(manifestProgram(manifestPath).value(), newer);
  EXPECT_EQ(platform::readFile(newer).value(), "newer helper");
  EXPECT_FALSE(platform::fileKind(mine, false));

  // Older ones (here the unversioned copy of earlier installers, still registered) are
  // replaced by this program's copy. A newer copy that no manifest names counts for nothing.
  const std::string unversioned = statePath(kUnversionedCopyName);
  ASSERT_TRUE(platform::writeFile(unversioned, "earlier helper", 0700));
  registerCopy(unversioned);
  ASSERT_TRUE(run(chosen, release));
  EXPECT_EQ(out.find(text::kNewerHostKeptFormat.substr(0, 12)), std::string::npos) << out;
  EXPECT_EQ(manifestProgram(manifestPath).value(), mine);
  EXPECT_FALSE(platform::fileKind(unversioned, false));
  EXPECT_FALSE(platform::fileKind(newer, false));

  // Every copy goes with the uninstall, whatever its version.
  ASSERT_TRUE(platform::writeFile(newer, "newer helper", 0700));
  ASSERT_TRUE(platform::writeFile(unversioned, "earlier helper", 0700));
  const Uninstalled done = uninstallWith(release.settings(state()));
  EXPECT_EQ(done.status, 0) << done.err;
  for (const std::string& copy : {mine, newer, unversioned}) {
    EXPECT_NE(done.out.find(line(text::kRemovedPrefix, copy)), std::string::npos) << copy;
  }
  EXPECT_FALSE(platform::fileKind(state(), false));
}

TEST_F(InstallRun, UninstallWaitsForNoOneAndKeepsALockInUse) {
  testing::ReleaseStandIn release;
  const std::string chosen = dir.mkdir("chosen");
  ASSERT_TRUE(run(chosen, release));
  const std::string folder = joinPath(chosen, "Lumaret");
  const std::string folderLock = folderLockPath(state(), folder);
  dir.write("chosen/Lumaret/notes.txt", "the user's own");
  dir.write("chosen/Lumaret/.lm-updater/backup-1/learning-data.json", "{\"words\": [\"卢玛瑞\"]}");
  const auto before = tree(chosen);
  ASSERT_TRUE(before.count("Lumaret/manifest.json"));
  {
    auto installer = lockFile(statePath("install.lock"));
    ASSERT_TRUE(installer);
    const Uninstalled busy = uninstallWith(release.settings(state()));
    EXPECT_EQ(busy.status, 1);
    EXPECT_EQ(busy.out, "");
    EXPECT_EQ(busy.err, line(text::kUninstallFailedPrefix, text::kInstallerBusy));
    EXPECT_TRUE(platform::fileKind(statePath("config.json"), false));
  }
  auto update = lockFile(folderLock);  // as a running update holds it
  ASSERT_TRUE(update);
  const Uninstalled done = uninstallWith(release.settings(state()));
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_NE(done.out.find(line(text::kLockKeptPrefix, folderLock)), std::string::npos) << done.out;
  EXPECT_NE(done.out.find(line(text::kStateKeptPrefix, state())), std::string::npos) << done.out;
  EXPECT_EQ(tree(state()), (std::map<std::string, std::string>{{baseName(folderLock), ""}}));
  EXPECT_EQ(tree(chosen), before);  // the extension folder, byte for byte, during the update
  update.value().reset();
}

}  // namespace
}  // namespace lumaret

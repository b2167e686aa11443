// lumaret-publish package and release run as a program: what they publish is what the updater
// installs, and nothing is written when the updater would refuse it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/path.h"
#include "platform/platform.h"
#include "release/feed.h"
#include "release/package.h"
#include "release/zip_reader.h"
#include "support/folder_fixture.h"
#include "support/support_links.h"
#include "support/support_tempdir.h"

namespace lumaret {
namespace {

#ifdef LUMARET_PUBLISH_TOOL

struct ToolRun {
  int exitCode;
  std::string output;
};

ToolRun publishTool(const std::vector<std::string>& args) {
  platform::ProcessOptions options;
  options.mergeStderr = true;
  auto r = platform::runProcess(LUMARET_PUBLISH_TOOL, args, options);
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return {-1, ""};
  }
  return {r->exitCode, r->output};
}

class PublishPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::writeExtensionFolder(dir_.join("ext"), "2.1.0", 42, "published");
    dir_.write("ext/src/tool.sh", "#!/bin/sh\n");
    std::filesystem::permissions(dir_.join("ext/src/tool.sh"), std::filesystem::perms(0755));
    dir_.write("ext/notes-of-the-user.txt", "not part of a release");
    dir_.write("ext/.lm-updater/journal.json", "{}");
    ToolRun keygen = publishTool({"keygen", dir_.join("feed.key")});
    ASSERT_EQ(keygen.exitCode, 0) << keygen.output;
    publicKey_ = keygen.output.substr(0, 44);
  }

  std::string url() const { return "https://release-host.invalid/extensions/lumaret-2.1.0.zip"; }

  testing::TempDir dir_;
  std::string publicKey_;
};

TEST_F(PublishPackage, ReleaseOutputPassesVerifyFeedAndUnpack) {
  ToolRun run = publishTool({"release", dir_.join("ext"), url(), dir_.join("feed.key"),
                             dir_.join("dist"), "--note", "修复若干问题", "--note", ""});
  ASSERT_EQ(run.exitCode, 0) << run.output;

  auto release = verifyFeed(dir_.read("dist/lumaret-offline-update.json"), publicKey_);
  ASSERT_TRUE(release) << release.error().message();
  EXPECT_EQ(release->version, "2.1.0");
  EXPECT_EQ(release->revision, 42);
  EXPECT_EQ(release->url, url());
  EXPECT_EQ(release->notes, (std::vector<std::string>{"修复若干问题", ""}));
  EXPECT_EQ(dir_.read("dist/release.json"), json::encode(releaseToJson(*release), true));

  const std::string package = dir_.read("dist/lumaret-2.1.0.zip");
  EXPECT_EQ(release->size, static_cast<std::int64_t>(package.size()));
  EXPECT_EQ(release->sha256, sha256Hex(package));
  const std::string stage = dir_.mkdir("stage");
  auto st = unpack(package, stage, *release, {});
  ASSERT_TRUE(st) << st.error().message();

  // Only managed entries, in byte order, Unix host, modes kept.
  auto archive = ZipArchive::open(package);
  ASSERT_TRUE(archive);
  std::vector<std::string> names;
  for (const ZipEntry& e : archive->entries()) {
    names.push_back(e.name);
    EXPECT_EQ(e.creatorHost, 3);
    EXPECT_TRUE(isManagedEntry(e.name.substr(0, e.name.find('/')))) << e.name;
    if (e.name == "src/tool.sh") {
      EXPECT_EQ(e.externalAttributes >> 16, 0100755u);
    }
    if (e.name == "src/") {
      EXPECT_EQ((e.externalAttributes >> 16) & 0170000, 040000u);
    }
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_NE(std::find(names.begin(), names.end(), "src/tool.sh"), names.end());

  // `package` alone writes the same bytes: packages are reproducible.
  ToolRun packageRun = publishTool({"package", dir_.join("ext"), dir_.join("again.zip")});
  ASSERT_EQ(packageRun.exitCode, 0) << packageRun.output;
  EXPECT_EQ(dir_.read("again.zip"), package);
}

TEST_F(PublishPackage, RefusesWhatTheUpdaterWouldRefuseAndWritesNothing) {
  ASSERT_TRUE(testing::makeSymlink("tool.sh", dir_.join("ext/src/link"), false));
  ToolRun linked = publishTool({"package", dir_.join("ext"), dir_.join("out.zip")});
  EXPECT_EQ(linked.exitCode, 1);
  EXPECT_NE(linked.output.find("links and special files cannot be packaged"), std::string::npos)
      << linked.output;
  EXPECT_FALSE(dir_.exists("out.zip"));
  ASSERT_TRUE(platform::removePath(dir_.join("ext/src/link")));

  // A name the updater refuses, from a file system that allows it.
  dir_.write("ext/src/a..b.js", "");
  ToolRun unsafe = publishTool({"release", dir_.join("ext"), url(), dir_.join("feed.key"),
                                dir_.join("dist"), "--note", "n"});
  EXPECT_EQ(unsafe.exitCode, 1);
  EXPECT_NE(unsafe.output.find(
                "the updater would refuse this package: 更新包包含不安全路径：src/a..b.js"),
            std::string::npos)
      << unsafe.output;
  ASSERT_TRUE(platform::removePath(dir_.join("ext/src/a..b.js")));

  ToolRun noNote =
      publishTool({"release", dir_.join("ext"), url(), dir_.join("feed.key"), dir_.join("dist")});
  EXPECT_EQ(noNote.exitCode, 1);
  ToolRun noFile = publishTool({"release", dir_.join("ext"), "https://release-host.invalid/",
                                dir_.join("feed.key"), dir_.join("dist"), "--note", "n"});
  EXPECT_EQ(noFile.exitCode, 1);

  auto dist = platform::listDir(dir_.join("dist"));
  EXPECT_TRUE(!dist || dist->empty());
}

#endif  // LUMARET_PUBLISH_TOOL

}  // namespace
}  // namespace lumaret

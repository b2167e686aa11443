// lumaret-publish package and release run as a program: what they publish is what the updater
// installs, and nothing is written when the updater would refuse it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/json.h"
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

// What one run of the tool left behind. An exitCode of -1 means the process could not be run at
// all, so it matches neither the 0 nor the 1 that the tests expect.
struct ToolRun {
  int exitCode;
  std::string output;
};

// Runs the tool to its end and returns stderr merged into the same string as stdout, so a test can
// look for warnings and errors in one place. A failed start is recorded here as a test failure,
// and the caller still gets a result it can compare.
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

// Gives each test a fresh folder with a publishable extension in ext/ and a new key pair. The
// extra files that SetUp adds are there for later checks: one has a mode to preserve, and two must
// stay out of the package.
class PublishPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    // Version 2.1.0 and revision 42 come back in the assertions on the verified feed, and the
    // version is also part of the package's file name. Change them together.
    testing::writeExtensionFolder(dir_.join("ext"), "2.1.0", 42, "published");
    dir_.write("ext/src/tool.sh", "#!/bin/sh\n");
    // The mode is set after the write because the file has to exist first. The release test looks
    // for this 0755 in the zip entry.
    std::filesystem::permissions(dir_.join("ext/src/tool.sh"), std::filesystem::perms(0755));
    dir_.write("ext/notes-of-the-user.txt", "not part of a release");
    dir_.write("ext/.lm-updater/journal.json", "{}");
    ToolRun keygen = publishTool({"keygen", dir_.join("feed.key")});
    ASSERT_EQ(keygen.exitCode, 0) << keygen.output;
    // The output of keygen begins with the public key. Its first 44 characters are kept for
    // --expect-key and verifyFeed, and whatever follows is dropped. The assertion above ends the
    // test before its body if keygen failed, so no test runs with a broken key.
    publicKey_ = keygen.output.substr(0, 44);
  }

  // Must stay the host that url() uses, because the release runs pass both to the tool.
  static constexpr const char* kHost = "release-host.invalid";
  std::string url() const { return "https://release-host.invalid/extensions/lumaret-2.1.0.zip"; }

  testing::TempDir dir_;
  std::string publicKey_;
};

TEST_F(PublishPackage, ReleaseOutputPassesVerifyFeedAndUnpack) {
  ToolRun run =
      publishTool({"release", dir_.join("ext"), url(), dir_.join("feed.key"), dir_.join("dist"),
                   "--host", kHost, "--expect-key", publicKey_, "--first-release", "--drop-helper",
                   "--note", "修复若干问题", "--note", ""});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // No service worker, nothing to warn about; the summary names what to upload where.
  EXPECT_EQ(run.output.find("warning"), std::string::npos) << run.output;
  // The expected feed address is the package address with its last segment replaced by the feed's
  // file name, so both files belong in the same remote folder.
  EXPECT_NE(run.output.find("  1. lumaret-2.1.0.zip -> " + url() +
                            "\n  2. "
                            "lumaret-offline-update.json -> https://release-host.invalid/"
                            "extensions/lumaret-offline-update.json\n"),
            std::string::npos)
      << run.output;

  // The feed is read back with verifyFeed and the key from keygen, not by parsing the text alone.
  // The values compared below are therefore the ones a holder of that key would accept.
  auto release = verifyFeed(dir_.read("dist/lumaret-offline-update.json"), publicKey_);
  ASSERT_TRUE(release) << release.error().message();
  EXPECT_EQ(release->version, "2.1.0");
  EXPECT_EQ(release->revision, 42);
  EXPECT_EQ(release->url, url());
  EXPECT_EQ(release->notes, (std::vector<std::string>{"修复若干问题", ""}));
  // release.json is compared byte for byte with a fresh encoding of the verified release, so the
  // two output files cannot disagree.
  EXPECT_EQ(dir_.read("dist/release.json"), json::encode(releaseToJson(*release), true));

  const std::string package = dir_.read("dist/lumaret-2.1.0.zip");
  // Size and digest are recomputed from the zip on disk. unpack compares both before it opens the
  // archive, so a wrong value here would make the package impossible to install.
  EXPECT_EQ(release->size, static_cast<std::int64_t>(package.size()));
  EXPECT_EQ(release->sha256, sha256Hex(package));
  const std::string stage = dir_.mkdir("stage");
  // The empty manifest stands for a fresh install: there is no installed key or permission list to
  // compare with.
  auto st = unpack(package, stage, *release, {});
  ASSERT_TRUE(st) << st.error().message();

  // Only managed entries, in byte order, Unix host, modes kept.
  auto archive = ZipArchive::open(package);
  ASSERT_TRUE(archive);
  std::vector<std::string> names;
  for (const ZipEntry& e : archive->entries()) {
    names.push_back(e.name);
    EXPECT_EQ(e.creatorHost, 3);
    // Takes the first path component: "src/tool.sh" gives "src". A name without a slash, such as
    // "manifest.json", is used whole, because find then returns npos and substr runs to the end.
    EXPECT_TRUE(isManagedEntry(e.name.substr(0, e.name.find('/')))) << e.name;
    if (e.name == "src/tool.sh") {
      // The upper 16 bits of the attributes hold the Unix mode. 0100755 is the regular file type
      // 0100000 plus the 0755 set in SetUp.
      EXPECT_EQ(e.externalAttributes >> 16, 0100755u);
    }
    if (e.name == "src/") {
      // The mask 0170000 keeps the file type alone, and 040000 is a directory. The permission bits
      // of the folder are left open.
      EXPECT_EQ((e.externalAttributes >> 16) & 0170000, 040000u);
    }
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // Without this, the mode check in the loop would pass unnoticed if src/tool.sh were missing from
  // the package.
  EXPECT_NE(std::find(names.begin(), names.end(), "src/tool.sh"), names.end());

  // `package` alone writes the same bytes: packages are reproducible.
  ToolRun packageRun = publishTool({"package", dir_.join("ext"), dir_.join("again.zip")});
  ASSERT_EQ(packageRun.exitCode, 0) << packageRun.output;
  EXPECT_EQ(dir_.read("again.zip"), package);
}

TEST_F(PublishPackage, RefusesWhatTheUpdaterWouldRefuseAndWritesNothing) {
  // The link points to a file inside the same folder, so it is refused for being a link and not
  // for where it leads.
  ASSERT_TRUE(testing::makeSymlink("tool.sh", dir_.join("ext/src/link"), false));
  ToolRun linked = publishTool({"package", dir_.join("ext"), dir_.join("out.zip")});
  EXPECT_EQ(linked.exitCode, 1);
  EXPECT_NE(linked.output.find("links and special files cannot be packaged"), std::string::npos)
      << linked.output;
  EXPECT_FALSE(dir_.exists("out.zip"));
  // Each obstacle is removed before the next run, so that every refusal has one cause.
  ASSERT_TRUE(platform::removePath(dir_.join("ext/src/link")));

  // A name the updater refuses, from a file system that allows it.
  dir_.write("ext/src/a..b.js", "");
  ToolRun unsafe = publishTool({"release", dir_.join("ext"), url(), dir_.join("feed.key"),
                                dir_.join("dist"), "--host", kHost, "--expect-key", publicKey_,
                                "--first-release", "--drop-helper", "--note", "n"});
  EXPECT_EQ(unsafe.exitCode, 1);
  // The search text starts with a line break, so the message has to stand on a line of its own. It
  // is the text that the updater's users would see.
  EXPECT_NE(unsafe.output.find("\n  helpers would show: 更新包包含不安全路径：src/a..b.js"),
            std::string::npos)
      << unsafe.output;
  ASSERT_TRUE(platform::removePath(dir_.join("ext/src/a..b.js")));

  // The same arguments as a working release except that no --note is given.
  ToolRun noNote = publishTool({"release", dir_.join("ext"), url(), dir_.join("feed.key"),
                                dir_.join("dist"), "--host", kHost, "--expect-key", publicKey_,
                                "--first-release", "--drop-helper"});
  EXPECT_EQ(noNote.exitCode, 1);
  // The address ends in a slash, so it names no file for the package.
  ToolRun noFile =
      publishTool({"release", dir_.join("ext"), "https://release-host.invalid/",
                   dir_.join("feed.key"), dir_.join("dist"), "--host", kHost, "--expect-key",
                   publicKey_, "--first-release", "--drop-helper", "--note", "n"});
  EXPECT_EQ(noFile.exitCode, 1);

  // This covers all three refused release runs. A dist folder that was never created and one that
  // is empty both count as nothing written.
  auto dist = platform::listDir(dir_.join("dist"));
  EXPECT_TRUE(!dist || dist->empty());
}

/// Every file of a package, by name.
std::map<std::string, std::string> packagedFiles(const std::string& package) {
  // Directory entries are skipped, and an entry that cannot be read within 1 << 20 bytes
  // (1,048,576) is reported as a failure and left out. The callers use operator[], which yields an
  // empty string for a name that is not in the map.
  std::map<std::string, std::string> files;
  auto archive = ZipArchive::open(package);
  EXPECT_TRUE(archive) << archive.error().message();
  if (!archive) return files;
  for (const ZipEntry& e : archive->entries()) {
    if (e.name.ends_with("/")) continue;
    auto data = archive->read(e, 1 << 20);
    EXPECT_TRUE(data) << e.name;
    if (data) files[e.name] = *data;
  }
  return files;
}

/// The service worker named by a manifest text.
std::string workerIn(const std::string& manifestText) {
  // Returns an empty string when the text does not parse, has no background section or names no
  // worker, so a comparison with an expected path fails instead of crashing.
  auto manifest = json::parse(manifestText);
  EXPECT_TRUE(manifest) << manifestText;
  if (!manifest || !manifest->contains("background")) return "";
  return (*manifest)["background"].value("service_worker", "");
}

// Adds a background worker to the extension of PublishPackage. The base SetUp still runs first,
// and useWorker then replaces its manifest.
class PublishWorker : public PublishPackage {
 protected:
  /// A manifest like the fixture's with a background service worker at `worker`.
  void useWorker(const std::string& worker) {
    dir_.write("ext/manifest.json",
               "{\n  \"manifest_version\": 3,\n  \"name\": \"卢玛瑞 Lumaret\",\n"
               "  \"version\": \"2.1.0\",\n  \"version_name\": \"2.1.0-offline\",\n"
               "  \"permissions\": [\"nativeMessaging\", \"storage\"],\n"
               "  \"background\": {\"service_worker\": \"" +
                   worker + "\", \"type\": \"module\"}\n}");
    // The import is relative to the worker's own location, so a renamed copy keeps working only if
    // it stays in the same folder.
    dir_.write("ext/" + worker, "import './lib.js';\n// worker of 2.1.0\n");
  }
};

TEST_F(PublishWorker, WarnsWhenTheWorkerPathDoesNotCarryTheVersionAndStillPublishes) {
  useWorker("src/bg.js");
  const std::string warning =
      "warning: background.service_worker \"src/bg.js\" does not change with version 2.1.0: "
      "after the update, users' browsers keep running the old cached script until the "
      "extension reloads itself.\n"
      "  Fix: add --versioned-worker (the package then names src/bg-2.1.0.js), and reload the "
      "extension on restart-required (docs/extension-makers.md).\n";

  ToolRun package = publishTool({"package", dir_.join("ext"), dir_.join("out.zip")});
  ASSERT_EQ(package.exitCode, 0) << package.output;
  // The whole output is compared, so the warning must be all that package prints. The release run
  // below prints more and is searched instead.
  EXPECT_EQ(package.output, "lumaret-publish package: " + warning);
  // Without the option, the manifest in the package keeps the worker path as the publisher wrote
  // it.
  EXPECT_EQ(workerIn(packagedFiles(dir_.read("out.zip"))["manifest.json"]), "src/bg.js");

  ToolRun release = publishTool({"release", dir_.join("ext"), url(), dir_.join("feed.key"),
                                 dir_.join("dist"), "--host", kHost, "--expect-key", publicKey_,
                                 "--first-release", "--drop-helper", "--note", "n"});
  ASSERT_EQ(release.exitCode, 0) << release.output;
  EXPECT_NE(release.output.find("lumaret-publish release: " + warning), std::string::npos)
      << release.output;
  EXPECT_TRUE(dir_.exists("dist/lumaret-offline-update.json"));

  // A path that already changes with each release is what we ask for: no warning.
  useWorker("src/bg-2.1.0.js");
  // src/bg.js from the first half is still in the folder, so the silence shows that the path named
  // in the manifest decides, not the files lying around. out.zip exists already as well, and the
  // run still succeeds.
  ToolRun versioned = publishTool({"package", dir_.join("ext"), dir_.join("out.zip")});
  ASSERT_EQ(versioned.exitCode, 0) << versioned.output;
  EXPECT_EQ(versioned.output, "");
}

TEST_F(PublishWorker, WarnsWhenTheWorkersReleaseConstantIsNotTheVersion) {
  // The worker's path carries the version, which keeps the path warning of the previous test out
  // of the output.
  useWorker("src/bg-2.1.0.js");
  const std::string warning =
      "lumaret-publish package: warning: the worker's RELEASE constant is \"unstamped\", not "
      "the version 2.1.0: the extension's start-up check sees an unstamped build and reloads "
      "once at every browser start.\n"
      "  Fix: run docs/example-extension/stamp-release.sh on the folder before publishing.\n";
  struct Case {
    std::string line;
    bool warns;
  };
  // The cases cover both quote styles, an indented line, a matching version and a worker without
  // the constant. The last one must stay silent: a missing stamp is not a wrong stamp.
  for (const Case& c :
       {Case{"const RELEASE = 'unstamped';", true}, Case{"  const RELEASE = \"unstamped\";", true},
        Case{"const RELEASE = '2.1.0';", false}, Case{"// no stamp in this worker", false}}) {
    SCOPED_TRACE(c.line);
    dir_.write("ext/src/bg-2.1.0.js", "// worker\n" + c.line + "\nself.onmessage = null;\n");
    ToolRun run = publishTool({"package", dir_.join("ext"), dir_.join("out.zip")});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output, c.warns ? warning : "");
  }
}

TEST_F(PublishWorker, VersionedWorkerOptionPackagesACopyBesideTheOriginal) {
  // The version goes before the last dot of the file name: main.worker.js becomes
  // main.worker-2.1.0.js. A name without a dot gets it at the end, as worker-2.1.0.
  struct Case {
    std::string worker;
    std::string versioned;
  };
  int stages = 0;
  for (const Case& c : {Case{"src/bg.js", "src/bg-2.1.0.js"},
                        Case{"src/sw/main.worker.js", "src/sw/main.worker-2.1.0.js"},
                        Case{"src/worker", "src/worker-2.1.0"}}) {
    SCOPED_TRACE(c.worker);
    useWorker(c.worker);
    // Taken after useWorker and compared after the run: the renamed copy and the changed manifest
    // may appear in the package but not in the publisher's folder.
    const testing::TreeSnapshot before = testing::snapshotTree(dir_.join("ext"));
    ToolRun run =
        publishTool({"release", dir_.join("ext"), url(), dir_.join("feed.key"), dir_.join("dist"),
                     "--host", kHost, "--expect-key", publicKey_, "--first-release",
                     "--drop-helper", "--versioned-worker", "--note", "n"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output.find("warning"), std::string::npos) << run.output;
    EXPECT_EQ(testing::snapshotTree(dir_.join("ext")), before) << "the folder was changed";

    const std::string package = dir_.read("dist/lumaret-2.1.0.zip");
    auto files = packagedFiles(package);
    // The worker's text is not empty, so a copy missing from the package fails here even though
    // the map would supply an empty string.
    EXPECT_EQ(files[c.versioned], dir_.read("ext/" + c.worker));
    EXPECT_EQ(files[c.worker], dir_.read("ext/" + c.worker));  // the original stays
    EXPECT_EQ(workerIn(files["manifest.json"]), c.versioned);
    // The rest of the manifest is the publisher's.
    auto packaged = json::parse(files["manifest.json"]);
    auto original = json::parse(dir_.read("ext/manifest.json"));
    ASSERT_TRUE(packaged && original);
    (*original)["background"]["service_worker"] = c.versioned;
    // After the one expected change is applied to the original, the two manifests must be equal as
    // JSON values. Any other altered, added or lost field shows up here.
    EXPECT_EQ(*packaged, *original);

    // What the updater installs from the feed is this package.
    auto release = verifyFeed(dir_.read("dist/lumaret-offline-update.json"), publicKey_);
    ASSERT_TRUE(release) << release.error().message();
    // A new staging folder for each case, stage-0 to stage-2, so files of one package cannot hide
    // what the next one lacks.
    const std::string stage = dir_.mkdir("stage-" + std::to_string(stages++));
    auto st = unpack(package, stage, *release, {});
    ASSERT_TRUE(st) << st.error().message();
    // The next case starts without the worker of this one, which would otherwise be packaged too.
    ASSERT_TRUE(platform::removePath(dir_.join("ext/" + c.worker)));
  }

  // `package` takes the option too and writes the same bytes as `release`.
  useWorker("src/bg.js");
  ASSERT_EQ(publishTool({"release", dir_.join("ext"), url(), dir_.join("feed.key"),
                         dir_.join("dist"), "--host", kHost, "--expect-key", publicKey_,
                         "--first-release", "--drop-helper", "--note", "n", "--versioned-worker"})
                .exitCode,
            0);
  ToolRun package =
      publishTool({"package", dir_.join("ext"), dir_.join("out.zip"), "--versioned-worker"});
  ASSERT_EQ(package.exitCode, 0) << package.output;
  EXPECT_EQ(package.output, "");
  EXPECT_EQ(dir_.read("out.zip"), dir_.read("dist/lumaret-2.1.0.zip"));
}

TEST_F(PublishWorker, VersionedWorkerOptionRefusesWhatItCannotVersion) {
  // The first worker lies at the top of the folder, where bg.js is not a managed entry, so it
  // exists on disk but not in the package. In the second case the name for the copy is already
  // taken by an older file.
  struct Case {
    std::string worker;
    std::string extraFile;  ///< written before the run, relative to ext/
    std::string message;
  };
  const Case cases[] = {
      {"bg.js", "",
       "background.service_worker \"bg.js\" is not a file of the package, so it cannot be "
       "versioned"},
      {"src/bg.js", "src/bg-2.1.0.js",
       "cannot version the service worker: src/bg-2.1.0.js exists already in the extension "
       "folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.worker);
    useWorker(c.worker);
    if (!c.extraFile.empty()) dir_.write("ext/" + c.extraFile, "older copy");
    ToolRun run =
        publishTool({"package", dir_.join("ext"), dir_.join("out.zip"), "--versioned-worker"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_FALSE(dir_.exists("out.zip"));
    if (!c.extraFile.empty()) {
      ASSERT_TRUE(platform::removePath(dir_.join("ext/" + c.extraFile)));
    }
  }
  // A shortened option is refused, not read as --versioned-worker or ignored, and again no package
  // is written.
  ToolRun unknown = publishTool({"package", dir_.join("ext"), dir_.join("out.zip"), "--versioned"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_FALSE(dir_.exists("out.zip"));
}

#endif  // LUMARET_PUBLISH_TOOL

}  // namespace
}  // namespace lumaret

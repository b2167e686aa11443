// The request handler against real extension folders in temporary folders. The one stand-in is
// the fetcher put into the module-level fetch operation: it serves a signed feed and a package
// built here, and records what was asked for.
#include "host/handler.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/json.h"
#include "core/path.h"
#include "core/texts.h"
#include "folder/durable.h"
#include "platform/platform.h"
#include "release/download.h"
#include "release/feed.h"
#include "release/file_download.h"
#include "selfupdate/self_update.h"
#include "support/feed_signing.h"
#include "support/folder_fixture.h"
#include "support/support_links.h"
#include "support/support_tempdir.h"
#include "support/zip_writer.h"

namespace lumaret {
namespace {

// Used in the feed and package addresses; the replaced fetcher looks them up in a map, so the name
// is never resolved.
constexpr std::string_view kHost = "release.test";
// The spaces and the non-ASCII word would not all survive a rewrite of the JSON, so a comparison
// with the saved file shows whether the text was kept as sent.
constexpr std::string_view kBackup = R"({"learning": [1, 2, {"w": "词"}]})";

/// Every regular file below `dir` as a ZIP entry named by its relative "/" path.
void addFiles(const std::string& dir, const std::string& rel,
              std::vector<testzip::Entry>& entries) {
  // ASSERT_TRUE needs a function that returns void, hence the entries are passed by reference. A
  // failure leaves only this call, not the test that made it.
  auto listing = platform::listDir(dir);
  ASSERT_TRUE(listing) << listing.error().message();
  for (const platform::DirEntry& e : *listing) {
    // Two names are kept in step: path uses the platform's separator for reading the disk, name
    // uses "/" for the archive. Inside src, with rel "src", the entry "update" becomes
    // "src/update".
    const std::string path = joinPath(dir, e.name);
    const std::string name = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.kind == platform::FileKind::kDirectory) {
      addFiles(path, name, entries);
    } else {
      auto data = platform::readFile(path);
      ASSERT_TRUE(data) << data.error().message();
      entries.push_back(testzip::file(name, *data));
    }
  }
}

struct Frames {
  std::vector<Response> all;
  Emit emit() {
    // The callback points at this object, so the Frames must outlive each request that uses it.
    return [this](const Response& r) { all.push_back(r); };
  }
  std::vector<std::string> states() const {
    std::vector<std::string> s;
    for (const Response& r : all) s.push_back(r.state);
    return s;
  }
};

using States = std::vector<std::string>;

// SetUp makes an installed folder at version 1.0.0 and revision 7 and routes downloads to served_.
// A test fills that map with publish, sends a request with run, and then looks at three things:
// the frames collected, the addresses in requested_ and the folder on disk. Frames and addresses
// pile up over several requests, so a test that loops clears them itself.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = tmp_.join("Lumaret");
    testing::writeExtensionFolder(folder_, "1.0.0", 7, "old");
    // The state folder is only named here, not created, and lies beside the extension folder; one
    // test relies on its absence after a refused action.
    settings_ = {std::string(kHost), {key_.publicKeyBase64}, tmp_.join("state")};
    // fetch() and fetchFile() hand out module-wide functions. The replacements point into this
    // fixture, so TearDown must put the old ones back before the fixture is gone.
    saved_ = fetch();
    savedFile_ = fetchFile();
    // Looks fetch() up at the time of each call instead of keeping a copy, so package downloads
    // also go through the function set below and are recorded in the same list.
    fetchFile() = wholeBodyFileFetcher(
        [](std::string_view url, std::int64_t max) { return fetch()(url, max); });
    fetch() = [this](std::string_view url, std::int64_t max) -> Result<std::string> {
      requested_.emplace_back(url);
      auto it = served_.find(std::string(url));
      // The message names the address, and the failure table further down compares it in full.
      if (it == served_.end()) return fail("Get \"" + std::string(url) + "\": not served");
      // Keeps to the caller's limit, so a body that is too large fails instead of being handed
      // over.
      if (static_cast<std::int64_t>(it->second.size()) > max) return fail(text::kDownloadTooLarge);
      return it->second;
    };
  }
  void TearDown() override {
    fetch() = saved_;
    fetchFile() = savedFile_;
  }

  /// Publishes a release built from a fresh extension folder: its package and the signed feed.
  /// `packageRevision` and `packageVersion` describe the package's own files.
  void publish(std::int64_t revision, std::string_view version, std::int64_t packageRevision = -1,
               std::string_view packageVersion = {}) {
    // A new source folder for each call keeps files of an earlier release out of the next package.
    const std::string source = tmp_.join("source-" + std::to_string(published_++));
    // A negative revision or an empty version means "same as the feed". publish(9, "1.1.0", 10)
    // therefore announces 9 in the feed while the package itself says 10.
    testing::writeExtensionFolder(source, packageVersion.empty() ? version : packageVersion,
                                  packageRevision < 0 ? revision : packageRevision, "new");
    std::vector<testzip::Entry> entries;
    addFiles(source, "", entries);
    package_ = testzip::build(entries);
    const std::string url = "https://" + std::string(kHost) + "/extensions/lumaret-" +
                            std::to_string(revision) + ".zip";
    // The address depends on the revision alone, so publishing the same revision again replaces
    // the package. There is one feed address, so the latest call decides what is on offer.
    served_[url] = package_;
    packageUrl_ = url;
    // Kept so that a test can compare the updated folder with what was packed.
    newTree_ = testing::snapshotTree(source);
    // Digest and size are taken from the package just built, so feed and package agree until a
    // test changes one of them.
    served_[feedURL(kHost)] = testing::signedFeed(
        key_, testing::releasePayload(revision, version, url, sha256Hex(package_),
                                      static_cast<long long>(package_.size())));
  }

  // The backup is passed along for every action, which lets one loop drive "status", "check" and
  // "update" alike.
  Status run(std::string_view action, std::string_view backup = kBackup) {
    return handle(settings_, folder_, action, backup, frames_.emit());
  }

  // Worked out from the same state folder and path that run passes on, so the test and the handler
  // compete for one lock.
  std::string lockPath() const { return folderLockPath(settings_.stateDirOverride, folder_); }

  /// The lock is free again and no staging folder is left in the extension folder.
  void expectReleased() {
    {
      // The inner block gives the lock back at once. Held any longer, it would make the next
      // request of the same test report a busy folder.
      auto lock = lockFile(lockPath());
      EXPECT_TRUE(lock) << "the folder lock is still held";
    }
    auto listing = platform::listDir(folder_);
    ASSERT_TRUE(listing);
    for (const platform::DirEntry& e : *listing) {
      EXPECT_FALSE(e.name.starts_with(".lm-stage-")) << e.name;
    }
  }

  testing::TempDir tmp_;
  // The public half of this key is the only one in the settings, so a feed signed with any other
  // key comes from an unknown signer.
  testing::FeedKey key_ = testing::makeFeedKey();
  std::string folder_;
  HostSettings settings_;
  Fetcher saved_;
  FileFetcher savedFile_;
  std::map<std::string, std::string> served_;
  std::vector<std::string> requested_;
  std::string package_;
  std::string packageUrl_;
  testing::TreeSnapshot newTree_;
  int published_ = 0;
  Frames frames_;
};

TEST_F(HandlerTest, UnsupportedActionsTouchNothing) {
  // Actions are compared exactly: a capital letter or a trailing space is enough to be refused.
  for (std::string_view action : {"", "Status", "UPDATE", "status ", "install"}) {
    auto st = run(action);
    ASSERT_FALSE(st) << action;
    EXPECT_EQ(st.error().message(), text::kUnsupportedAction);
  }
  EXPECT_TRUE(frames_.all.empty());
  // No state folder means that the refusal came before any attempt to take the folder lock, whose
  // file lives there.
  EXPECT_FALSE(platform::fileKind(settings_.stateDirOverride, false)) << "state dir created";
  EXPECT_FALSE(tmp_.exists("Lumaret/.lm-updater"));
}

TEST_F(HandlerTest, StatusAnswersReadyWithRootAndRevision) {
  ASSERT_TRUE(run("status"));
  ASSERT_EQ(frames_.states(), States{"ready"});
  EXPECT_EQ(frames_.all[0].root, folder_);
  EXPECT_EQ(frames_.all[0].revision, 7);
  EXPECT_FALSE(frames_.all[0].release);
  // A status request is answered from the disk alone.
  EXPECT_TRUE(requested_.empty());
  EXPECT_EQ(platform::fileKind(tmp_.join("Lumaret/.lm-updater"), false).value(),
            platform::FileKind::kDirectory);
  // The file remains although the lock is free, so its presence says nothing about whether an
  // update is running.
  EXPECT_TRUE(platform::fileKind(lockPath(), false)) << "lock file stays on disk";
  expectReleased();
}

TEST_F(HandlerTest, RevisionProblemsAskForAManualInstall) {
  // Revision 0 is a valid revision: ready without a revision value.
  tmp_.write("Lumaret/src/update/revision.json", R"({"revision": 0})");
  ASSERT_TRUE(run("status"));
  ASSERT_EQ(frames_.states(), States{"ready"});
  EXPECT_EQ(frames_.all[0].revision, 0);

  for (std::string_view content : {std::string_view("{\"revision\": \"7\"}"), {"not json"}}) {
    tmp_.write("Lumaret/src/update/revision.json", content);
    // All three actions need the installed revision first, so they fail the same way and before
    // the "checking" frame.
    for (std::string_view action : {"status", "check", "update"}) {
      frames_.all.clear();
      auto st = run(action);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), text::kNoRevision);
      EXPECT_TRUE(frames_.all.empty());
    }
  }
  // A missing file ends in the same message as a damaged one; the not-found error that revision()
  // gives is not passed on.
  ASSERT_TRUE(platform::removePath(tmp_.join("Lumaret/src/update/revision.json")));
  auto st = run("status");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), text::kNoRevision);
  EXPECT_TRUE(requested_.empty());
}

TEST_F(HandlerTest, InvalidFolderErrorsPassThroughUnchanged) {
  tmp_.write("Lumaret/manifest.json", R"({"name":"other","version":"1","version_name":"1"})");
  auto st = run("status");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), text::kNotOfflineEdition);
  // The failure comes after the lock was taken, so the way out through an error has to release it
  // as well.
  expectReleased();
}

TEST_F(HandlerTest, ABusyLockIsReportedAtOnce) {
  // No request has run yet, so the folder for the lock file must be made here before the test can
  // take the lock.
  ASSERT_TRUE(platform::makeDirs(settings_.stateDirOverride, 0700));
  auto held = lockFile(lockPath());
  ASSERT_TRUE(held);
  for (std::string_view action : {"status", "check", "update"}) {
    auto st = run(action);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), text::kUpdateBusy);
  }
  EXPECT_TRUE(frames_.all.empty());
  // The working folder is missing because the lock comes first: without it nothing in the
  // extension folder may be changed.
  EXPECT_FALSE(tmp_.exists("Lumaret/.lm-updater"));
  held->reset();
  // The same request succeeds once the lock is released, so nothing but the lock stood in its way.
  EXPECT_TRUE(run("status"));
}

TEST_F(HandlerTest, AFolderThatIsNotWhereItWasRecordedIsRefused) {
  ASSERT_TRUE(testing::makeSymlink(folder_, tmp_.join("link"), true));
  const std::string separator = kNativePathStyle == PathStyle::kWindows ? "\\" : "/";
  // All but "gone" lead to the real folder, yet the path has to be exactly the recorded one. The
  // answer is the same for each: validateRoot's separate messages for a malformed path and for a
  // link do not appear.
  const std::string variants[] = {
      folder_ + separator,  // trailing separator
      tmp_.join("link"),    // through a link
      tmp_.join("gone"),    // no longer exists
      tmp_.path() + separator + "." + separator + "Lumaret",
  };
  for (const std::string& variant : variants) {
    // Calls handle directly because run would pass the proper folder_.
    auto st = handle(settings_, variant, "status", "", frames_.emit());
    ASSERT_FALSE(st) << variant;
    EXPECT_EQ(st.error().message(), text::kFolderMoved) << variant;
  }
  EXPECT_TRUE(frames_.all.empty());
}

TEST_F(HandlerTest, CheckReportsAvailableOrCurrent) {
  publish(8, "1.1.0");
  ASSERT_TRUE(run("check"));
  ASSERT_EQ(frames_.states(), (States{"checking", "available"}));
  ASSERT_TRUE(frames_.all[1].release);
  EXPECT_EQ(frames_.all[1].release->revision, 8);
  EXPECT_EQ(frames_.all[1].release->version, "1.1.0");
  // A check reads the feed and leaves the package alone.
  EXPECT_EQ(requested_, std::vector<std::string>{feedURL(kHost)});

  // Equal revision: current for check and update, whatever the versions, and no download.
  for (std::string_view version : {"1.0.0", "1.5"}) {
    publish(7, version);
    for (std::string_view action : {"check", "update"}) {
      frames_.all.clear();
      requested_.clear();
      ASSERT_TRUE(run(action));
      ASSERT_EQ(frames_.states(), (States{"checking", "current"}));
      EXPECT_EQ(frames_.all[1].revision, 7);
      // For "update" this also shows that equal revisions end the request before the download.
      EXPECT_EQ(requested_, std::vector<std::string>{feedURL(kHost)});
    }
  }
  expectReleased();
}

TEST_F(HandlerTest, ANewerHelperInTheFeedStartsTheReplacementOnceTheAnswerIsOut) {
  // The version that the helper records in the feed are compared with.
  settings_.programVersion = "1.0.1";
  // What the starter finds when it is called: the frames sent so far and the folder lock.
  std::vector<std::string> started;
  // Taking the lock inside the callback works only if the request has already let go of it. "2
  // free" means that two frames were out and the lock was available.
  replacementStarter() = [&] {
    auto lock = lockFile(lockPath());
    started.push_back(std::to_string(frames_.all.size()) + (lock ? " free" : " held"));
  };
  struct Case {
    std::string helperVersion;  // empty: no helper record
    std::int64_t revision;      // 7 current, 8 available, 6 a downgrade
    std::string_view action;
    std::vector<std::string> started;
  };
  // Only a higher version than 1.0.1 starts the replacement; the same, a lower or no version does
  // not. A finished check has sent two frames, "checking" and its answer, while the refused
  // downgrade has sent just the first.
  const std::vector<Case> cases = {
      {"1.0.2", 7, "check", {"2 free"}}, {"1.0.2", 8, "check", {"2 free"}},
      {"1.0.2", 6, "check", {"1 free"}},  // the request's error is its own; the feed was good
      {"1.0.2", 7, "status", {}},         // no feed, no replacement
      {"1.0.1", 8, "check", {}},          // the running version
      {"1.0.0", 8, "check", {}},         {"", 8, "check", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.helperVersion + " " + std::to_string(c.revision) + " " + std::string(c.action));
    // Comes first because the lines below reuse packageUrl_ and package_, which it sets.
    publish(c.revision, "1.1.0");
    if (!c.helperVersion.empty()) {
      auto payload =
          json::parse(testing::releasePayload(c.revision, "1.1.0", packageUrl_, sha256Hex(package_),
                                              static_cast<long long>(package_.size())));
      ASSERT_TRUE(payload);
      json::Value helper = json::Value::object();
      // Names the platform of this build, so that the record applies to the helper under test.
      helper["platform"] = std::string(kThisPlatform);
      helper["version"] = c.helperVersion;
      // The starter is replaced above, so the address, digest and size only complete the record.
      helper["url"] = "https://" + std::string(kHost) + "/extensions/lumaret-updater";
      helper["sha256"] = std::string(64, 'a');
      helper["size"] = 1000;
      (*payload)["helpers"] = json::Value::array({helper});
      // A signature covers the payload as it was, so the feed with the added record has to be
      // signed anew.
      served_[feedURL(kHost)] = testing::signedFeed(key_, json::encode(*payload, true));
    }
    frames_.all.clear();
    started.clear();
    (void)run(c.action);
    // The status from run is not looked at, since the row with revision 6 is meant to fail.
    EXPECT_EQ(started, c.started);
  }
  // The callback above refers to local variables of this test, so it is replaced before they go
  // out of scope.
  replacementStarter() = [] {};
}

TEST_F(HandlerTest, DowngradesAreRefused) {
  struct Case {
    std::int64_t revision;
    std::string version;
  };
  // Installed are revision 7 and version 1.0.0, and neither may go down: 8 with 0.9.9 fails on the
  // version although the revision rises. A version that cannot be read counts as lower.
  const Case cases[] = {
      {6, "2.0.0"},  // older revision, even with a higher version
      {8, "0.9.9"},  // newer revision, lower version
      {8, "x.1"},    // a version that cannot be read
      {7, "0.9"},    // equal revision but a lower version
  };
  for (const Case& c : cases) {
    publish(c.revision, c.version);
    for (std::string_view action : {"check", "update"}) {
      frames_.all.clear();
      requested_.clear();
      auto st = run(action);
      ASSERT_FALSE(st) << c.revision << " " << c.version;
      EXPECT_EQ(st.error().message(), text::kDowngrade);
      EXPECT_EQ(frames_.states(), States{"checking"});
      // The one request is for the feed, so even "update" stops before fetching the package.
      EXPECT_EQ(requested_.size(), 1u);
    }
  }
}

TEST_F(HandlerTest, UpdateSwapsTheFolderAndReportsEveryStage) {
  publish(8, "1.1.0");
  const auto before = testing::snapshotTree(folder_);
  ASSERT_TRUE(run("update"));
  ASSERT_EQ(frames_.states(),
            (States{"checking", "downloading", "backing-up", "installing", "restart-required"}));
  const Response& done = frames_.all.back();
  ASSERT_TRUE(done.release);
  EXPECT_EQ(done.release->revision, 8);
  EXPECT_EQ(done.revision, 8);  // the new revision, not the old one
  EXPECT_TRUE(done.root.empty());
  ASSERT_TRUE(frames_.all[1].release);
  // The release travels with the "downloading" frame already, not just with the last one.
  EXPECT_EQ(frames_.all[1].release->url, packageUrl_);
  // The order matters as well: the package address is known only from the feed.
  EXPECT_EQ(requested_, (std::vector<std::string>{feedURL(kHost), packageUrl_}));

  const auto after = testing::snapshotTree(folder_);
  // The managed entries must match the package exactly, so a file that only the old release had
  // may not linger. The next line checks the opposite for everything else in the folder.
  EXPECT_EQ(testing::managedPart(after), testing::managedPart(newTree_));
  EXPECT_EQ(testing::unmanagedPart(after), testing::unmanagedPart(before));
  const std::string backupDir = done.backupPath;
  EXPECT_TRUE(backupDir.starts_with(joinPath(folder_, ".lm-updater")));
  // Compared as bytes, so the learning data has to be stored just as it was sent.
  EXPECT_EQ(platform::readFile(joinPath(backupDir, "learning-data.json")).value(), kBackup);
  // The backup holds the complete old release beside the user's data.
  EXPECT_EQ(testing::managedPart(testing::snapshotTree(backupDir)), testing::managedPart(before));
  expectReleased();

  // The next status sees the new revision.
  frames_.all.clear();
  ASSERT_TRUE(run("status"));
  EXPECT_EQ(frames_.all[0].revision, 8);
}

TEST_F(HandlerTest, AnUnusableBackupStopsAfterBackingUpWithTheFolderUnchanged) {
  publish(8, "1.1.0");
  const auto before = testing::snapshotTree(folder_);
  // Three ways to be unusable: nothing at all, a value that breaks off, and two values where one
  // is expected.
  for (std::string_view backup : {std::string_view(""), {"{\"a\":"}, {"{} {}"}}) {
    frames_.all.clear();
    requested_.clear();
    auto st = run("update", backup);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), text::kNoBackup);
    // The list ends before "installing", so the backup is judged before any managed entry is
    // replaced.
    EXPECT_EQ(frames_.states(), (States{"checking", "downloading", "backing-up"}));
    EXPECT_EQ(requested_.size(), 2u) << "the package is fetched before the backup is judged";
    // Compares the managed entries alone, because a request creates its working folder inside the
    // extension folder.
    EXPECT_EQ(testing::managedPart(testing::snapshotTree(folder_)), testing::managedPart(before));
    expectReleased();
  }
}

TEST_F(HandlerTest, DownloadAndPackageFailuresEndWhereTheyHappen) {
  const auto before = testing::snapshotTree(folder_);
  struct Case {
    const char* what;
    std::function<void()> setUp;  ///< after a fresh release 8 is published
    const char* action;
    std::function<std::string()> message;  ///< read after setUp: the URLs may change
    States states;
  };
  // The states show how far a request got: trouble with the feed ends it after "checking", trouble
  // with the package after "downloading". Flipping the lowest bit of the package's last byte
  // leaves the size right, so the digest has to catch it. In the last row the digest is right as
  // well, and only the revision inside the package gives it away.
  const Case cases[] = {
      {"the feed cannot be fetched",
       [&] { served_.erase(feedURL(kHost)); },
       "update",
       [&] { return "Get \"" + feedURL(kHost) + "\": not served"; },
       {"checking"}},
      {"a feed signed with a key this helper was never given",
       [&] { served_[feedURL(kHost)] = testing::signedFeed(testing::makeFeedKey(), "{}"); },
       "check",
       [] { return std::string(text::kSignedByUnknownKey); },
       {"checking"}},
      {"a feed whose signature fails under this helper's key",
       [&] {
         std::string& feed = served_[feedURL(kHost)];
         // The searched text is 14 characters long, so the sum is the position of the first
         // character of the signature.
         const std::size_t at = feed.find("\"signature\": \"") + 14;
         // The character is sure to change, to 'B' if it was 'A' and otherwise to 'A'. Length and
         // quotes stay the same, so the feed can still be read and fails on the signature.
         feed[at] = feed[at] == 'A' ? 'B' : 'A';
       },
       "check",
       [] { return std::string(text::kSignatureInvalid); },
       {"checking"}},
      {"the package cannot be fetched",
       [&] { served_.erase(packageUrl_); },
       "update",
       [&] { return "Get \"" + packageUrl_ + "\": not served"; },
       {"checking", "downloading"}},
      {"a package that is not the released one",
       [&] { served_[packageUrl_].back() ^= 1; },
       "update",
       [] { return std::string(text::kPackageDigest); },
       {"checking", "downloading"}},
      {"the package's own revision differs from the feed's (refused after extraction)",
       [&] { publish(9, "1.1.0", /*packageRevision=*/10); },
       "update",
       [] { return std::string(text::kRevisionMismatch); },
       {"checking", "downloading"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case from an empty map, so a feed or package spoiled by the case before cannot
    // decide the result.
    served_.clear();
    publish(8, "1.1.0");
    c.setUp();
    frames_.all.clear();
    auto st = run(c.action);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message());
    EXPECT_EQ(frames_.states(), c.states);
    expectReleased();  // nothing staged, lock free
  }
  // Checked once after the loop: a change made by any one of the cases would still show here.
  EXPECT_EQ(testing::managedPart(testing::snapshotTree(folder_)), testing::managedPart(before));
}

TEST_F(HandlerTest, StatusRollsBackAnInterruptedUpdate) {
  // What a kill between two moves of an update leaves: src already swapped, the journal
  // still "applying".
  const auto before = testing::snapshotTree(folder_);
  const std::string updater = tmp_.mkdir("Lumaret/.lm-updater");
  const std::string backupDir = tmp_.mkdir("Lumaret/.lm-updater/backup-1");
  // Moves the old src into the backup as an update would; the two writes below then put a newer
  // src in its place, with a file that the old one lacked.
  ASSERT_TRUE(platform::renamePath(tmp_.join("Lumaret/src"), joinPath(backupDir, "src")));
  tmp_.write("Lumaret/src/update/revision.json", R"({"revision": 8})");
  tmp_.write("Lumaret/src/new.js", "new");
  // The journal lists all five managed entries although only src was moved. The other four have no
  // copy in the backup, so going back must leave them as they are and not remove them.
  ASSERT_TRUE(atomicJSON(joinPath(updater, "journal.json"),
                         json::parse(R"({"phase":"applying","backup":"backup-1","entries":[
        {"name":"src","existed":true},{"name":"icons","existed":true},
        {"name":"安装说明.html","existed":true},{"name":"使用说明.html","existed":true},
        {"name":"manifest.json","existed":true}]})")
                             .value()));

  ASSERT_TRUE(run("status"));
  ASSERT_EQ(frames_.states(), States{"ready"});
  // The answer is 7 and not the 8 lying in src when the request began, so the rollback runs before
  // the revision is read.
  EXPECT_EQ(frames_.all[0].revision, 7);
  // Equality also requires that new.js is gone: the half-installed src has to be replaced, not
  // merged with the old one.
  EXPECT_EQ(testing::managedPart(testing::snapshotTree(folder_)), testing::managedPart(before));
}

TEST_F(HandlerTest, LinksInTheWorkingFolderAreRefused) {
  tmp_.mkdir("Lumaret/.lm-updater");
  // The link points to the folder that contains Lumaret, so following it would lead back into the
  // same tree.
  ASSERT_TRUE(testing::makeSymlink(tmp_.path(), tmp_.join("Lumaret/.lm-updater/escape"), true));
  auto st = run("status");
  ASSERT_FALSE(st);
  // Only the beginning is compared; the path of the refused entry follows it.
  EXPECT_TRUE(st.error().message().starts_with("不支持链接或特殊文件：")) << st.error().message();
  EXPECT_TRUE(frames_.all.empty());
}

}  // namespace
}  // namespace lumaret

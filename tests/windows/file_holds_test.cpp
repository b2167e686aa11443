// Moves and removals of the Windows file layer while another handle holds the file open without
// delete sharing, as a virus scanner or the search indexer does for a moment after a file was
// written. The hold is a real handle, closed by a thread of its own after a delay: sharing is
// checked per handle, so it stands for another process exactly.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/texts.h"
#include "platform/platform.h"
#include "platform/windows/win_util.h"
#include "support/support_tempdir.h"

namespace lumaret::platform {
namespace {

using testing::TempDir;

// Opens `path` (a file or a folder) for reading with read and write sharing only, and closes it
// `releaseAfterMs` later, or when release() runs, whichever comes first.
class Hold {
 public:
  Hold(const std::string& path, DWORD releaseAfterMs) : releaseAfterMs_(releaseAfterMs) {
    std::wstring w;
    EXPECT_TRUE(win::toSystemPath(path, w));
    handle_ = CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    EXPECT_NE(handle_, INVALID_HANDLE_VALUE) << "cannot hold " << path;
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = CreateThread(nullptr, 0, &Hold::closeLater, this, 0, nullptr);
    EXPECT_NE(thread_, nullptr);
  }
  ~Hold() { release(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  void release() {
    if (thread_ == nullptr) return;
    SetEvent(stop_);
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    CloseHandle(stop_);
    thread_ = nullptr;
  }

 private:
  static DWORD WINAPI closeLater(void* self) {
    auto* hold = static_cast<Hold*>(self);
    WaitForSingleObject(hold->stop_, hold->releaseAfterMs_);
    CloseHandle(hold->handle_);
    return 0;
  }

  DWORD releaseAfterMs_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  HANDLE stop_ = nullptr;
  HANDLE thread_ = nullptr;
};

// A hold that the step meets at its first attempt and that ends well within the retries.
constexpr DWORD kShortHoldMs = 500;
// A hold that outlasts them: released only after the step returned.
constexpr DWORD kLongHoldMs = INFINITE;

// One step of the file layer on a fixture, the path it finds held, and what must be true after
// it succeeded, or after it failed having changed nothing.
struct Step {
  std::string name;
  std::function<void(const TempDir&)> setUp;
  std::string held;  // below the fixture
  std::function<Status(const TempDir&)> run;
  std::function<void(const TempDir&)> done;
  std::function<void(const TempDir&)> untouched;
};

std::vector<Step> steps() {
  auto contents = [](const TempDir& d, const char* rel, const char* data) {
    EXPECT_TRUE(d.exists(rel)) << rel;
    EXPECT_EQ(d.read(rel), data) << rel;
  };
  return {
      {"a held file is moved", [](const TempDir& d) { d.write("manifest.json", "old"); },
       "manifest.json",
       [](const TempDir& d) { return renamePath(d.join("manifest.json"), d.join("moved.json")); },
       [=](const TempDir& d) {
         EXPECT_FALSE(d.exists("manifest.json"));
         contents(d, "moved.json", "old");
       },
       [=](const TempDir& d) {
         contents(d, "manifest.json", "old");
         EXPECT_FALSE(d.exists("moved.json"));
       }},
      {"a held target is replaced",
       [](const TempDir& d) {
         d.write("config.json", "old");
         d.write(".write-1", "new");
       },
       "config.json",
       [](const TempDir& d) { return replaceFile(d.join(".write-1"), d.join("config.json")); },
       [=](const TempDir& d) {
         contents(d, "config.json", "new");
         EXPECT_FALSE(d.exists(".write-1"));
       },
       [=](const TempDir& d) {
         contents(d, "config.json", "old");
         contents(d, ".write-1", "new");
       }},
      {"a held file is removed", [](const TempDir& d) { d.write("journal.json", "j"); },
       "journal.json", [](const TempDir& d) { return removePath(d.join("journal.json")); },
       [](const TempDir& d) { EXPECT_FALSE(d.exists("journal.json")); },
       [=](const TempDir& d) { contents(d, "journal.json", "j"); }},
      {"a tree with a held file is removed",
       [](const TempDir& d) {
         d.write("stage/src/a.js", "a");
         d.write("stage/src/b.js", "b");
         d.write("stage/icons/i.png", "i");
       },
       "stage/src/b.js", [](const TempDir& d) { return removeAll(d.join("stage")); },
       [](const TempDir& d) { EXPECT_FALSE(d.exists("stage")); },
       // The rest of the tree goes; the held file and its ancestors stay.
       [=](const TempDir& d) {
         contents(d, "stage/src/b.js", "b");
         EXPECT_FALSE(d.exists("stage/src/a.js"));
         EXPECT_FALSE(d.exists("stage/icons"));
       }},
  };
}

TEST(WindowsFileHolds, AShortHoldIsWaitedOut) {
  for (const Step& step : steps()) {
    TempDir dir;
    step.setUp(dir);
    Hold hold(dir.join(step.held), kShortHoldMs);
    const Status st = step.run(dir);
    ASSERT_TRUE(st) << step.name << ": " << st.error().message();
    hold.release();
    step.done(dir);
  }
}

TEST(WindowsFileHolds, AHoldLongerThanTheRetriesNamesTheHeldFileAndChangesNothing) {
  const std::string prefix = "另一个程序正在使用 ";
  for (const Step& step : steps()) {
    TempDir dir;
    step.setUp(dir);
    Hold hold(dir.join(step.held), kLongHoldMs);
    const Status st = step.run(dir);
    hold.release();
    ASSERT_FALSE(st) << step.name;
    const std::string& message = st.error().message();
    const std::string named = prefix + dir.join(step.held) + "，请稍后重试：";
    EXPECT_EQ(message.substr(0, named.size()), named) << step.name;
    // Then the system's own message, which names the operation and the operands.
    const std::string system = message.substr(std::min(named.size(), message.size()));
    EXPECT_TRUE(system.starts_with("rename ") || system.starts_with("remove ")) << message;
    EXPECT_NE(system.find(dir.join(step.held)), std::string::npos) << message;
    step.untouched(dir);
  }
}

TEST(WindowsFileHolds, AFolderWhoseFileIsHeldIsRenamedOnceItIsClosed) {
  // Windows refuses to rename the folder while the file is open ("access denied") and the move
  // is retried; Wine renames it at once. Either way it has moved when the call returns.
  TempDir dir;
  dir.write("src/a.js", "a");
  Hold hold(dir.join("src/a.js"), kShortHoldMs);
  const Status st = renamePath(dir.join("src"), dir.join("backup-src"));
  hold.release();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(dir.exists("src"));
  EXPECT_EQ(dir.read("backup-src/a.js"), "a");
}

TEST(WindowsFileHolds, OtherErrorsAreNotTakenForHolds) {
  // A missing source, and a folder in the way of a move: the system's error, kinds intact,
  // without the message about another program.
  TempDir dir;
  dir.mkdir("in-the-way");
  dir.write("file", "f");
  const Status missing = renamePath(dir.join("missing"), dir.join("target"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotFound());
  const Status blocked = renamePath(dir.join("file"), dir.join("in-the-way"));
  ASSERT_FALSE(blocked);
  const Status notEmpty = removePath(dir.path());
  ASSERT_FALSE(notEmpty);
  for (const Status* st : {&missing, &blocked, &notEmpty}) {
    EXPECT_EQ(st->error().message().find(text::kFileInUseFormat.substr(0, 9)), std::string::npos)
        << st->error().message();
  }
  EXPECT_EQ(dir.read("file"), "f");
}

}  // namespace
}  // namespace lumaret::platform

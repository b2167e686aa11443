// The power-cut model of the crash tests: which files of a killed child still held unflushed
// data, and the loss of that data. See tests/folder/crash/power_cut_test.cpp for the model.
#include "support/power_cut_model.h"

#include <gtest/gtest.h>

#include <map>

#include "core/path.h"
#include "platform/platform.h"
#include "support/hook_trace.h"

namespace lumaret::testing {
namespace {

constexpr bool kWindows = kNativePathStyle == PathStyle::kWindows;

bool below(const std::string& path, const std::string& root) {
  if (path.size() <= root.size() || !path.starts_with(root)) return false;
  const char c = path[root.size()];
  return c == '/' || (kWindows && c == '\\');
}

bool atOrBelow(const std::string& path, const std::string& root) {
  return path == root || below(path, root);
}

// Which files of one run hold bytes that a power cut would take, by their current path.
class UnflushedData {
 public:
  /// Replays the steps that ran before the kill at `cutAt` (the step numbered `cutAt` did not).
  void replay(const std::vector<HookStep>& steps, long cutAt) {
    for (const HookStep& s : steps) {
      if (s.k >= cutAt) break;
      if (s.what == "create") {
        files_[s.path] = File{};
      } else if (s.what == "write") {
        auto it = files_.find(s.path);
        if (it == files_.end()) {
          ADD_FAILURE() << "write to a file that the run did not create: " << s.path;
          continue;
        }
        // Written once after creation is all the model knows how to cut back.
        if (it->second.flushed) ADD_FAILURE() << "written again after a flush: " << s.path;
        it->second.unflushed = true;
      } else if (s.what == "sync") {
        if (auto it = files_.find(s.path); it != files_.end()) it->second = File{false, true};
      } else if (s.what == "sync-tree") {
        for (auto& [path, file] : files_) {
          if (below(path, s.path)) file = File{false, true};
        }
      } else if (s.what == "rename" || s.what == "replace") {
        move(s.path, s.target);
      } else if (s.what == "remove") {
        erase(s.path);
      }
    }
  }

  /// Empties every file that still holds unflushed bytes; returns how many there were.
  int cut() {
    int cutFiles = 0;
    for (const auto& [path, file] : files_) {
      if (!file.unflushed) continue;
      EXPECT_TRUE(platform::writeFile(path, "", 0600)) << path;
      ++cutFiles;
    }
    return cutFiles;
  }

 private:
  struct File {
    bool unflushed = false;
    bool flushed = false;
  };

  void erase(const std::string& root) {
    for (auto it = files_.begin(); it != files_.end();) {
      it = atOrBelow(it->first, root) ? files_.erase(it) : std::next(it);
    }
  }

  // A rename replaces what stood at the target and takes everything below the source along.
  void move(const std::string& from, const std::string& to) {
    erase(to);
    std::map<std::string, File> moved;
    for (auto it = files_.begin(); it != files_.end();) {
      if (atOrBelow(it->first, from)) {
        moved[to + it->first.substr(from.size())] = it->second;
        it = files_.erase(it);
      } else {
        ++it;
      }
    }
    files_.merge(moved);
  }

  std::map<std::string, File> files_;
};

}  // namespace

// Replays the trace of a child killed at `cutAt` and cuts the power: returns the number of
// files that lost data. The killed step itself is always traced, so an empty trace means the
// hooks saw nothing and the cut would check nothing.
int cutPower(const std::string& trace, long cutAt) {
  const std::vector<HookStep> steps = readHookTrace(trace);
  EXPECT_FALSE(steps.empty()) << "empty trace: " << trace;
  EXPECT_TRUE(!steps.empty() && steps.back().k == cutAt)
      << "the trace does not end at the killed step " << cutAt;
  UnflushedData model;
  model.replay(steps, cutAt);
  return model.cut();
}

}  // namespace lumaret::testing

#include "support/support_links.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "core/path.h"
#include "platform/platform.h"

namespace lumaret::testing {
namespace {

constexpr bool kOnWindows = kNativePathStyle == PathStyle::kWindows;

// Under Wine the Windows programs run on a Unix file system: its links are made from the Unix
// side (Wine's own CreateSymbolicLinkW does nothing), with the paths Wine maps the drives to.
std::optional<std::string> wineUnixPath(const std::string& windowsPath) {
  auto r = platform::runProcess("winepath.exe", {"-u", windowsPath});
  if (!r || r->exitCode != 0) return std::nullopt;
  std::string out = r->output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (out.empty() || out.front() != '/') return std::nullopt;
  return out;
}

bool isLink(const std::string& path) {
  auto kind = platform::fileKind(path, false);
  return kind && *kind == platform::FileKind::kSymlink;
}

// Wine does not wait for a Unix program it starts: the link appears a little later.
bool appearsAsLink(const std::string& path) {
  for (int i = 0; i < 300; ++i) {
    if (isLink(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

bool underWine() {
  static const bool wine = kOnWindows && wineUnixPath("C:\\").has_value();
  return wine;
}

bool linksVisible(bool directory) { return directory || !underWine(); }

bool makeSymlink(const std::string& target, const std::string& link, bool directory) {
  if (!kOnWindows) {
    auto r = platform::runProcess("ln", {"-s", target, link});
    if (r && r->exitCode == 0 && isLink(link)) return true;
  } else if (auto unixTarget = wineUnixPath(target), unixLink = wineUnixPath(link);
             unixTarget && unixLink) {
    (void)platform::runProcess("Z:\\bin\\ln", {"-s", *unixTarget, *unixLink});
    if (appearsAsLink(link)) return true;
  } else {
    std::vector<std::string> args = {"/c", "mklink"};
    if (directory) args.push_back("/D");
    args.push_back(link);
    args.push_back(target);
    (void)platform::runProcess("cmd.exe", args);
    if (isLink(link)) return true;
  }
  ADD_FAILURE() << "could not make the link " << link << " -> " << target;
  return false;
}

bool makeFifo(const std::string& path) {
  // Wine shows a Unix named pipe as a regular file, and Windows folders hold no such thing.
  if (kOnWindows) return false;
  auto r = platform::runProcess("mkfifo", {path});
  if (!r || r->exitCode != 0) {
    ADD_FAILURE() << "mkfifo " << path << " failed";
    return false;
  }
  return true;
}

}  // namespace lumaret::testing

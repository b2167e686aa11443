#include "support/support_links.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "core/path.h"
#include "platform/platform.h"

namespace lumaret::testing {
namespace {

std::filesystem::path fsPath(const std::string& utf8) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

}  // namespace

bool makeSymlink(const std::string& target, const std::string& link, bool directory) {
  std::error_code ec;
  if (directory) {
    std::filesystem::create_directory_symlink(fsPath(target), fsPath(link), ec);
  } else {
    std::filesystem::create_symlink(fsPath(target), fsPath(link), ec);
  }
  if (ec) ADD_FAILURE() << "symlink " << link << " -> " << target << ": " << ec.message();
  return !ec;
}

bool makeFifo(const std::string& path) {
  if (kNativePathStyle == PathStyle::kWindows) return false;
  auto r = platform::runProcess("mkfifo", {path});
  if (!r || r->exitCode != 0) {
    ADD_FAILURE() << "mkfifo " << path << " failed";
    return false;
  }
  return true;
}

}  // namespace lumaret::testing

/*
 * Gives a test its own folder. The constructor resolves the base, creates a unique directory there
 * and keeps its canonical path in path_, which the helpers join their relative paths to and the
 * destructor removes. Setup errors end the process, while failed writes, reads and folder
 * creations become test failures and the test runs on.
 */
#include "support/support_tempdir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "core/path.h"
#include "platform/platform.h"

namespace lumaret::testing {
namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "TempDir: %s\n", what.c_str());
  std::abort();
}

std::string systemTempBase() {
  // An empty value moves on to the next name, so TMPDIR wins over TEMP and TEMP over TMP.
  for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
    std::string v = platform::envVar(name);
    if (!v.empty()) return v;
  }
  return kNativePathStyle == PathStyle::kPosix ? "/tmp" : ".";
}

}  // namespace

TempDir::TempDir() {
  auto base = platform::canonicalPath(systemTempBase());
  if (!base) die(base.error().message());
  auto dir = platform::makeUniqueDir(*base, "lumaret-test-", 0700);
  if (!dir) die(dir.error().message());
  auto canonical = platform::canonicalPath(*dir);
  if (!canonical) die(canonical.error().message());
  path_ = *canonical;
}

TempDir::~TempDir() {
  if (auto st = platform::removeAll(path_); !st) {
    std::fprintf(stderr, "TempDir: %s\n", st.error().message().c_str());
  }
}

std::string TempDir::join(std::string_view rel) const { return joinPath(path_, rel); }

std::string TempDir::write(std::string_view rel, std::string_view data) const {
  std::string p = join(rel);
  // For "src/a.js" this creates src first. A failure is recorded but the write is still tried, and
  // the path is returned either way.
  if (auto st = platform::makeDirs(dirName(p), 0700); !st) {
    ADD_FAILURE() << st.error().message();
  }
  if (auto st = platform::writeFile(p, data, 0600); !st) ADD_FAILURE() << st.error().message();
  return p;
}

std::string TempDir::mkdir(std::string_view rel) const {
  std::string p = join(rel);
  if (auto st = platform::makeDirs(p, 0700); !st) ADD_FAILURE() << st.error().message();
  return p;
}

std::string TempDir::read(std::string_view rel) const {
  auto r = platform::readFile(join(rel));
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return {};
  }
  return *r;
}

bool TempDir::exists(std::string_view rel) const {
  return platform::fileKind(join(rel), false).has_value();
}

}  // namespace lumaret::testing

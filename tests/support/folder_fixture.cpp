/*
 * Builds extension folders on disk and turns whole trees into maps that tests can compare before
 * and after an operation. snapshotTree() walks the disk once; subTree(), managedPart() and
 * unmanagedPart() then only filter that map by the first path component and never touch the disk
 * again. Disk errors are recorded as non-fatal test failures, so the helpers carry on and may
 * return or leave behind a partial result.
 */
#include "support/folder_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/crypto.h"
#include "core/path.h"
#include "platform/platform.h"
#include "support/support_links.h"

namespace lumaret::testing {
namespace {

// The top-level names that count as managed, compared whole and by exact case.
// writeExtensionFolder() writes something under each of them, so a name added here needs a file
// there too.
constexpr std::string_view kManagedTop[] = {"src", "icons", "安装说明.html", "使用说明.html",
                                            "manifest.json"};

// Creates the missing parent folders first, so rel may be nested, as in
// "src/update/revision.json".
void put(const std::string& dir, std::string_view rel, std::string_view data) {
  std::string path = joinPath(dir, rel);
  if (auto s = platform::makeDirs(dirName(path), 0700); !s) ADD_FAILURE() << s.error().message();
  if (auto s = platform::writeFile(path, data, 0600); !s) ADD_FAILURE() << s.error().message();
}

// "src/main.js" gives "src". Without a slash, find() returns npos and substr() keeps the whole
// name, so "manifest.json" gives itself.
std::string firstComponent(const std::string& rel) { return rel.substr(0, rel.find('/')); }

// Adds the entries below path to out, with rel as the prefix of their keys; rel is empty at the
// root, which keeps a leading slash out of the keys. Only real folders are entered, so a link that
// points back up the tree cannot cause endless recursion.
void walk(const std::string& path, const std::string& rel, TreeSnapshot& out) {
  auto entries = platform::listDir(path);
  if (!entries) {
    ADD_FAILURE() << entries.error().message();
    return;
  }
  for (const platform::DirEntry& e : *entries) {
    std::string childRel = rel.empty() ? e.name : rel + "/" + e.name;
    std::string child = joinPath(path, e.name);
    switch (e.kind) {
      case platform::FileKind::kDirectory:
        out[childRel] = "dir";
        walk(child, childRel, out);
        break;
      case platform::FileKind::kRegular: {
        auto data = platform::readFile(child);
        if (!data) ADD_FAILURE() << data.error().message();
        // An unreadable file still gets an entry, with the hash of a placeholder text, so it does
        // not look like a deleted file in a comparison.
        out[childRel] = "file:" + sha256Hex(data ? *data : std::string("<unreadable>"));
        break;
      }
      case platform::FileKind::kSymlink:
        out[childRel] = "link";
        break;
      case platform::FileKind::kOther:
        out[childRel] = "other";
        break;
    }
  }
}

}  // namespace

void writeExtensionFolder(const std::string& dir, std::string_view version, std::int64_t revision,
                          std::string_view marker) {
  std::string m(marker);
  // The marker does not reach the manifest or revision.json: these differ between two folders only
  // when version or revision differs. Version "1.2" gives the version_name "1.2-offline".
  put(dir, "manifest.json",
      "{\n  \"manifest_version\": 3,\n  \"name\": \"卢玛瑞 Lumaret\",\n  \"version\": \"" +
          std::string(version) + "\",\n  \"version_name\": \"" + std::string(version) +
          "-offline\",\n  \"permissions\": [\"nativeMessaging\", \"storage\"]\n}");
  put(dir, "src/update/revision.json", "{\"revision\": " + std::to_string(revision) + "}");
  put(dir, "src/main.js", "// code " + m + "\n");
  put(dir, "icons/icon16.png", "png " + m);
  put(dir, "安装说明.html", "<p>安装 " + m + "</p>");
  put(dir, "使用说明.html", "<p>使用 " + m + "</p>");
}

TreeSnapshot snapshotTree(const std::string& root) {
  TreeSnapshot out;
  walk(root, "", out);
  return out;
}

TreeSnapshot subTree(const TreeSnapshot& all, std::string_view top) {
  TreeSnapshot out;
  for (const auto& [rel, what] : all) {
    if (firstComponent(rel) == top) out.emplace(rel, what);
  }
  return out;
}

TreeSnapshot managedPart(const TreeSnapshot& all) {
  TreeSnapshot out;
  // The names in kManagedTop are distinct, so the merged parts share no keys and nothing is
  // dropped.
  for (std::string_view managed : kManagedTop) out.merge(subTree(all, managed));
  return out;
}

TreeSnapshot unmanagedPart(const TreeSnapshot& all) {
  TreeSnapshot out;
  for (const auto& [rel, what] : all) {
    std::string top = firstComponent(rel);
    // These names are in neither part, so managedPart() and unmanagedPart() together can hold less
    // than the full snapshot. The staging test is a prefix match, which accepts any suffix.
    bool skip = top == ".lm-updater" || top.starts_with(".lm-stage-");
    for (std::string_view managed : kManagedTop) skip = skip || top == managed;
    if (!skip) out.emplace(rel, what);
  }
  return out;
}

void copyTree(const std::string& from, const std::string& to) {
  if (auto s = platform::makeDirs(to, 0700); !s) ADD_FAILURE() << s.error().message();
  auto entries = platform::listDir(from);
  if (!entries) {
    ADD_FAILURE() << entries.error().message();
    return;
  }
  for (const platform::DirEntry& e : *entries) {
    std::string src = joinPath(from, e.name);
    std::string dst = joinPath(to, e.name);
    if (e.kind == platform::FileKind::kDirectory) {
      copyTree(src, dst);
    } else if (e.kind == platform::FileKind::kRegular) {
      auto data = platform::readFile(src);
      if (!data) ADD_FAILURE() << data.error().message();
      // After a failed read this still writes an empty file, so the copy keeps the name while the
      // test is already marked as failed.
      if (auto s = platform::writeFile(dst, data ? *data : "", 0600); !s) {
        ADD_FAILURE() << s.error().message();
      }
    } else {
      ADD_FAILURE() << "cannot copy " << src;
    }
  }
}

void removeLinkedTreeUnderWine(const std::string& root) {
  if (!underWine()) return;
  auto unixPath = platform::runProcess("winepath.exe", {"-u", root});
  if (!unixPath || unixPath->exitCode != 0) {
    ADD_FAILURE() << "winepath failed for " << root;
    return;
  }
  std::string path = unixPath->output;
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  // The path goes to a recursive delete next, so an empty or relative one, or "/" alone, stops
  // here.
  if (path.size() < 2 || path.front() != '/') {
    ADD_FAILURE() << "no Unix path for " << root;
    return;
  }
  // Wine starts Unix programs without waiting for them.
  (void)platform::runProcess("Z:\\bin\\rm", {"-rf", path});
  // Polls up to 500 times at 10 ms, about 5 seconds in all, and ends early once the tree is gone.
  for (int i = 0; i < 500 && platform::fileKind(root, false); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(platform::fileKind(root, false)) << "could not remove " << root;
}

}  // namespace lumaret::testing

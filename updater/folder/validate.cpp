#include "folder/validate.h"

#include <algorithm>
#include <vector>

#include "core/path.h"
#include "core/texts.h"
#include "folder/durable.h"
#include "platform/platform.h"

namespace lumaret {

namespace {

constexpr std::string_view kOfflineSuffix = "-offline";

/// `name` below `dir`. Names from listDir are single components (no separator, never "." or
/// ".."), so the joined path of a clean folder is clean without another pass over it.
std::string childPath(const std::string& dir, std::string_view name) {
  constexpr char kSeparator = kNativePathStyle == PathStyle::kWindows ? '\\' : '/';
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  if (out.empty() || (out.back() != kSeparator && out.back() != '/')) out += kSeparator;
  out += name;
  return out;
}

Error linkOrSpecial(const std::string& path) {
  return Error(formatMessage(text::kLinkOrSpecialFormat, {path}));
}

Status revisionFromJson(const json::Value& v, RevisionFile& out) {
  auto isObject = json::expectObject(v, "revisionFile");
  if (!isObject) return fail(isObject.error());
  if (!*isObject) return ok();
  return json::readInt64(v, "revision", out.revision);
}

}  // namespace

bool isManagedEntry(std::string_view name) {
  return std::find(managedEntries.begin(), managedEntries.end(), name) != managedEntries.end();
}

Status manifestFromJson(const json::Value& v, Manifest& out) {
  auto isObject = json::expectObject(v, "Manifest");
  if (!isObject) return fail(isObject.error());
  if (!*isObject) return ok();
  if (auto s = json::readString(v, "name", out.name); !s) return s;
  if (auto s = json::readString(v, "version", out.version); !s) return s;
  if (auto s = json::readString(v, "version_name", out.versionName); !s) return s;
  if (auto s = json::readString(v, "key", out.key); !s) return s;
  if (auto s = json::readStringList(v, "permissions", out.permissions); !s) return s;
  return json::readStringList(v, "host_permissions", out.hostPermissions);
}

Result<Manifest> validateRoot(std::string_view folder) {
  if (!isAbsolutePath(folder) || cleanPath(folder) != folder) return fail(text::kInvalidPath);

  // A missing folder, a link anywhere on the way, or another spelling of a stored name all end
  // here with one text: the caller must name the folder exactly as the file system holds it.
  auto canonical = platform::canonicalPath(folder);
  if (!canonical || *canonical != folder) return fail(text::kFolderIsLink);
  return validateCanonicalRoot(folder);
}

Result<Manifest> validateCanonicalRoot(std::string_view folder) {
  if (!isAbsolutePath(folder) || cleanPath(folder) != folder) return fail(text::kInvalidPath);

  Manifest manifest;
  auto read = readJSON(joinPath(folder, "manifest.json"),
                       [&](const json::Value& v) { return manifestFromJson(v, manifest); });
  if (!read) return fail(read.error());

  if (manifest.name != kProductName ||
      manifest.versionName != manifest.version + std::string(kOfflineSuffix)) {
    return fail(text::kNotOfflineEdition);
  }

  for (std::string_view name : managedEntries) {
    if (auto walked = safeTree(joinPath(folder, name)); !walked) return fail(walked.error());
  }
  return manifest;
}

Status safeTree(std::string_view root) {
  // Pre-order depth-first walk with an explicit stack (no recursion, so depth is bounded only by
  // what the file system allows). Children are pushed in reverse so they pop in ascending byte
  // order, each followed by its own subtree before its next sibling.
  auto rootKind = platform::fileKind(root, /*followLinks=*/false);
  if (!rootKind) return fail(rootKind.error());

  struct Visit {
    std::string path;
    platform::FileKind kind;
  };
  std::vector<Visit> pending{{std::string(root), *rootKind}};
  while (!pending.empty()) {
    Visit visit = std::move(pending.back());
    pending.pop_back();
    switch (visit.kind) {
      case platform::FileKind::kRegular:
        continue;
      case platform::FileKind::kSymlink:
      case platform::FileKind::kOther:
        return fail(linkOrSpecial(visit.path));
      case platform::FileKind::kDirectory:
        break;
    }
    auto entries = platform::listDir(visit.path);
    if (!entries) return fail(entries.error());
    // listDir returns the entries in ascending byte order of their names. Regular files end
    // their own visit at once, so they are not pushed: the order of everything else is the same.
    for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
      if (it->kind == platform::FileKind::kRegular) continue;
      pending.push_back({childPath(visit.path, it->name), it->kind});
    }
  }
  return ok();
}

Result<std::int64_t> revision(std::string_view folder) {
  RevisionFile file;
  auto read = readJSON(joinPath(folder, "src/update/revision.json"),
                       [&](const json::Value& v) { return revisionFromJson(v, file); });
  if (!read) return fail(read.error());
  return file.revision;
}

}  // namespace lumaret

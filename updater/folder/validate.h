// What makes a folder a valid extension folder.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace lumaret {

/// The top-level entries the system owns, in the order every walk, journal and swap uses.
inline const std::array<std::string_view, 5> managedEntries = {"src", "icons", "安装说明.html",
                                                               "使用说明.html", "manifest.json"};
bool isManagedEntry(std::string_view name);

inline constexpr std::string_view kProductName = "卢玛瑞 Lumaret";

/// Members of manifest.json that the system reads.
struct Manifest {
  std::string name;
  std::string version;
  std::string versionName;
  std::string key;
  std::optional<std::vector<std::string>> permissions;
  std::optional<std::vector<std::string>> hostPermissions;
};
Status manifestFromJson(const json::Value& v, Manifest& out);

/// `src/update/revision.json`.
struct RevisionFile {
  std::int64_t revision = 0;
};

/// Validates an extension folder and returns its Manifest.
Result<Manifest> validateRoot(std::string_view folder);
/// validateRoot for a caller that has just found `folder` to be its own canonical path (the host,
/// on every request): the same checks but that one.
Result<Manifest> validateCanonicalRoot(std::string_view folder);
/// Depth-first walk refusing links and special files: "不支持链接或特殊文件：%s".
Status safeTree(std::string_view root);
/// Reads the revision file of a folder.
Result<std::int64_t> revision(std::string_view folder);

}  // namespace lumaret

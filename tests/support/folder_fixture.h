// Extension-folder fixtures and whole-tree snapshots for the folder tests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace lumaret::testing {

/// Writes a complete, valid extension folder into the existing or new folder `dir`: manifest.json
/// for `version`, src/update/revision.json holding `revision`, and every other managed entry
/// with content derived from `marker`, so two flavours differ in every file.
void writeExtensionFolder(const std::string& dir, std::string_view version, std::int64_t revision,
                          std::string_view marker);

/// A tree as relative paths ("/" between names, the root itself left out) mapped to what
/// stands there: "dir", "file:<sha256 hex of the content>", "link" or "other". Links are never
/// followed.
using TreeSnapshot = std::map<std::string, std::string>;
TreeSnapshot snapshotTree(const std::string& root);
/// The entries of a snapshot whose first path component is `top`, or that are `top` itself.
TreeSnapshot subTree(const TreeSnapshot& all, std::string_view top);
/// The entries of a snapshot that lie in one of the managed entries.
TreeSnapshot managedPart(const TreeSnapshot& all);
/// The entries of a snapshot whose first component is not one of the managed entries, not
/// ".lm-updater" and not a staging folder.
TreeSnapshot unmanagedPart(const TreeSnapshot& all);

/// Copies regular files and folders (links and other kinds fail the test).
void copyTree(const std::string& from, const std::string& to);

/// Removes the tree at `root` from the Unix side when running under Wine, where deleting a link
/// through the Windows API deletes its target instead and leaves the link behind. Elsewhere it
/// does nothing (the tree's owner removes it as usual). Waits, bounded, until the tree is gone.
void removeLinkedTreeUnderWine(const std::string& root);

}  // namespace lumaret::testing

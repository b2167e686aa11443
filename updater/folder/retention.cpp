#include "folder/retention.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/path.h"
#include "folder/journal.h"
#include "folder/validate.h"
#include "platform/platform.h"

namespace lumaret {
namespace {

constexpr std::string_view kBackupPrefix = "backup-";
// A code copy on its way out. Only this removal writes such names, and only inside backup
// folders of the working folder, where nothing of the user's can have that name.
constexpr std::string_view kLeftoverPrefix = ".pruning-";

/// The digits of a backup folder name made by apply, or nothing for any other name.
std::optional<std::string_view> backupNumber(std::string_view name) {
  if (!name.starts_with(kBackupPrefix)) return std::nullopt;
  std::string_view digits = name.substr(kBackupPrefix.size());
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return digits;
}

/// Newest first: the numbers are nanoseconds, compared as numbers of any length.
bool newerThan(std::string_view a, std::string_view b) {
  std::string_view x = *backupNumber(a);
  std::string_view y = *backupNumber(b);
  while (x.size() > 1 && x.front() == '0') x.remove_prefix(1);
  while (y.size() > 1 && y.front() == '0') y.remove_prefix(1);
  if (x.size() != y.size()) return x.size() > y.size();
  return x > y;
}

void keepFirst(Status& first, Status s) {
  if (first && !s) first = std::move(s);
}

/// One backup folder: leftovers always go; the code copy goes unless `keepCode`. Returns
/// whether the folder held a code copy when it was looked at.
Result<bool> pruneOne(const std::string& backupDir, bool keepCode, Status& first) {
  auto entries = platform::listDir(backupDir);
  if (!entries) return fail(entries.error());
  bool holdsCode = false;
  for (const platform::DirEntry& entry : *entries) {
    if (entry.name.starts_with(kLeftoverPrefix)) {
      keepFirst(first, platform::removeAll(joinPath(backupDir, entry.name)));
    } else if (isManagedEntry(entry.name)) {
      holdsCode = true;
    }
  }
  if (keepCode && holdsCode) return true;
  for (const platform::DirEntry& entry : *entries) {
    if (!isManagedEntry(entry.name)) continue;
    const std::string leftover = joinPath(backupDir, std::string(kLeftoverPrefix) + entry.name);
    Status moved = platform::renamePath(joinPath(backupDir, entry.name), leftover);
    if (!moved) {
      keepFirst(first, std::move(moved));
      continue;
    }
    keepFirst(first, platform::removeAll(leftover));
  }
  return holdsCode;
}

}  // namespace

Status pruneBackups(std::string_view updaterDir) {
  auto journal = readJournal(updaterDir);
  if (!journal) return fail(journal.error());
  const std::string& named = journal->backup;

  auto entries = platform::listDir(updaterDir);
  if (!entries) return fail(entries.error());
  std::vector<std::string> backups;
  for (const platform::DirEntry& entry : *entries) {
    // Listed without following links: a link or anything else of a backup's name is left
    // alone, as is every folder that apply cannot have made.
    if (entry.kind != platform::FileKind::kDirectory || !backupNumber(entry.name)) continue;
    if (entry.name == named) continue;
    backups.push_back(entry.name);
  }
  std::sort(backups.begin(), backups.end(),
            [](const std::string& a, const std::string& b) { return newerThan(a, b); });

  // A "complete" journal names the newest backup (the update that just succeeded made it); it
  // counts among the copies kept when it holds one. An "applying" journal's backup holds what
  // recovery is to move back, not a copy to keep.
  int kept = 0;
  if (!named.empty() && journal->phase == "complete") {
    for (std::string_view name : managedEntries) {
      if (platform::fileKind(joinPath(joinPath(updaterDir, named), name), false)) {
        ++kept;
        break;
      }
    }
  }
  Status first = ok();
  for (const std::string& name : backups) {
    auto held = pruneOne(joinPath(updaterDir, name), kept < kCodeCopiesKept, first);
    if (!held) {
      keepFirst(first, fail(held.error()));
      continue;
    }
    if (*held && kept < kCodeCopiesKept) ++kept;
  }
  return first;
}

}  // namespace lumaret

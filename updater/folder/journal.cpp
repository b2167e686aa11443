#include "folder/journal.h"

#include <initializer_list>
#include <string>

#include "core/json.h"
#include "core/path.h"
#include "core/texts.h"
#include "folder/durable.h"
#include "folder/validate.h"
#include "platform/platform.h"

namespace lumaret {

namespace {

constexpr std::string_view kJournalFile = "journal.json";
constexpr std::string_view kLearningDataFile = "learning-data.json";
constexpr std::string_view kBackupPrefix = "backup-";
constexpr std::string_view kPhaseApplying = "applying";
constexpr std::string_view kPhaseComplete = "complete";
constexpr unsigned kDirMode = 0700;
constexpr unsigned kDataMode = 0600;

json::Value journalToJson(const Journal& j) {
  json::Value v = json::Value::object();
  v["phase"] = j.phase;
  v["backup"] = j.backup;
  if (!j.entries) {
    v["entries"] = nullptr;
  } else {
    v["entries"] = json::Value::array();
    for (const Entry& e : *j.entries) {
      json::Value entry = json::Value::object();
      entry["name"] = e.name;
      entry["existed"] = e.existed;
      v["entries"].push_back(std::move(entry));
    }
  }
  return v;
}

Status entryFromJson(const json::Value& v, Entry& out) {
  auto isObject = json::expectObject(v, "Entry");
  if (!isObject) return fail(isObject.error());
  if (!*isObject) return ok();
  if (auto s = json::readString(v, "name", out.name); !s) return s;
  return json::readBool(v, "existed", out.existed);
}

Status journalFromJson(const json::Value& v, Journal& out) {
  auto isObject = json::expectObject(v, "Journal");
  if (!isObject) return fail(isObject.error());
  if (!*isObject) return ok();
  if (auto s = json::readString(v, "phase", out.phase); !s) return s;
  if (auto s = json::readString(v, "backup", out.backup); !s) return s;
  // Same lenient rules as the other readers: every matching member in document order, a null
  // leaves the list as it was, a later list replaces an earlier one.
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!json::namesMatch(it.key(), "entries") || it->is_null()) continue;
    if (!it->is_array()) {
      return fail(formatMessage("JSON member \"%s\": expected an array of entries, found %s",
                                {it.key(), it->type_name()}));
    }
    std::vector<Entry> entries;
    for (const json::Value& item : *it) {
      Entry entry;
      if (auto s = entryFromJson(item, entry); !s) return s;
      entries.push_back(std::move(entry));
    }
    out.entries = std::move(entries);
  }
  return ok();
}

// A bare folder name inside the working folder: no separator of either kind may appear (on
// Windows a drive prefix as well), so the saved copies can only lie below `updaterDir`.
bool isBareBackupName(std::string_view name) {
  if (!name.starts_with(kBackupPrefix)) return false;
  if (name.find('/') != std::string_view::npos) return false;
  if (kNativePathStyle == PathStyle::kWindows &&
      (name.find('\\') != std::string_view::npos || name.find(':') != std::string_view::npos)) {
    return false;
  }
  return baseName(name) == name;
}

// Puts one entry back as the table of recovery actions says. Every branch can run again after
// an interruption and reaches the same end state.
Status restoreEntry(std::string_view folder, std::string_view backupDir, const Entry& entry) {
  std::string target = joinPath(folder, entry.name);
  std::string saved = joinPath(backupDir, entry.name);
  auto savedKind = platform::fileKind(saved, /*followLinks=*/true);
  if (savedKind) {
    if (auto s = platform::removeAll(target); !s) return s;
    return platform::renamePath(saved, target);
  }
  if (!savedKind.error().isNotFound()) return fail(savedKind.error());
  if (entry.existed) return ok();      // never moved away: the old entry is still in place
  return platform::removeAll(target);  // only the update can have put something here
}

// The saved copies are looked up inside the backup folder, so it must be a folder, or absent
// (then nothing was moved into it). Anything else there makes every lookup below it fail in a
// way that some systems report as "not found" (a path below a file), and recovery would then
// delete the entries that the journal says the update added. Such a state is refused with
// the system's own error, before anything is touched.
Status checkBackupFolder(const std::string& backupDir) {
  auto kind = platform::fileKind(backupDir, /*followLinks=*/true);
  if (!kind) return kind.error().isNotFound() ? ok() : fail(kind.error());
  if (*kind == platform::FileKind::kDirectory) return ok();
  auto listing = platform::listDir(backupDir);  // fails, naming the folder and the reason
  return listing ? ok() : fail(listing.error());
}

// Makes the moves made in these directories durable. A directory that is not there has no
// moves to keep (recovery may find the backup folder missing when nothing was moved yet).
Status syncDirectories(std::initializer_list<std::string_view> dirs) {
  for (std::string_view dir : dirs) {
    if (auto s = platform::syncDirectory(dir); !s && !s.error().isNotFound()) return s;
  }
  return ok();
}

}  // namespace

ApplyResult apply(std::string_view folder, std::string_view updaterDir, std::string_view stageDir,
                  std::optional<BackupText> backup, const Emit& emit) {
  const std::string backupName = std::string(kBackupPrefix) + std::to_string(platform::unixNanos());
  const std::string backupPath = joinPath(updaterDir, backupName);
  const std::string journalPath = joinPath(updaterDir, kJournalFile);

  if (backup && (backup->text.empty() || (!backup->wellFormed && !json::validate(backup->text)))) {
    return {"", Error(std::string(text::kNoBackup))};
  }

  if (auto s = platform::makeDir(backupPath, kDirMode); !s) return {"", s.error()};
  // Without data the folder says so in its own file: nothing may look like the user's data.
  const Status saved =
      backup ? atomicWrite(joinPath(backupPath, kLearningDataFile), backup->text, kDataMode)
             : atomicWrite(joinPath(backupPath, kNoDataFile),
                           std::string(text::kNoDataRecord) + "\n", kDataMode);
  if (!saved) return {"", saved.error()};

  Journal journal{std::string(kPhaseApplying), backupName, std::vector<Entry>{}};
  for (std::string_view name : managedEntries) {
    auto kind = platform::fileKind(joinPath(folder, name), /*followLinks=*/true);
    // An entry whose status cannot be read might still be there: recording it as absent would
    // let the swap overwrite it and a rollback delete it. Stop while nothing has changed.
    if (!kind && !kind.error().isNotFound()) return {"", kind.error()};
    journal.entries->push_back(Entry{std::string(name), kind.has_value()});
  }
  Status result = atomicJSON(journalPath, journalToJson(journal));
  // A journal whose flush failed after it was put in place is on disk all the same: it is
  // undone below like any later failure, so that it does not outlive the refused update.
  if (!result && !result.error().isUnconfirmed()) return {"", result.error()};

  // From here on the journal describes every state the folder can be in; any failure is undone
  // from it before returning.
  if (result && emit) {
    Response installing;
    installing.state = "installing";
    emit(installing);
  }

  for (const Entry& entry : *journal.entries) {
    if (!result) break;
    std::string live = joinPath(folder, entry.name);
    if (entry.existed) {
      result = platform::renamePath(live, joinPath(backupPath, entry.name));
      if (!result) break;
    }
    result = platform::renamePath(joinPath(stageDir, entry.name), live);
    if (!result) break;
  }
  // Renames are not durable by themselves: they must be on disk before the journal stops
  // describing them, or a power cut could leave a half-swapped folder behind a journal that
  // says "complete".
  if (result) result = syncDirectories({folder, backupPath, stageDir});
  bool durable = false;
  if (result) {
    journal.phase = std::string(kPhaseComplete);
    result = atomicJSON(journalPath, journalToJson(journal));
    durable = static_cast<bool>(result);
    // Stored but not confirmed durable: the journal on disk says "complete" and the new
    // entries are in place, so that is the answer, and no rollback may run against it. Should
    // a crash undo the unflushed store, the journal reads "applying" again over moves that were
    // flushed, and the next recovery restores the old release as after any interruption.
    if (!result && result.error().isUnconfirmed()) result = ok();
  }

  if (result) return {backupPath, std::nullopt, durable};
  Error failure = result.error();
  if (auto recovered = recoverUpdate(folder, updaterDir); !recovered) {
    return {backupPath,
            Error(formatMessage(text::kRollbackFailedFormat,
                                {failure.message(), recovered.error().message(), backupPath}))};
  }
  return {backupPath, failure};
}

Status recoverUpdate(std::string_view folder, std::string_view updaterDir) {
  const std::string journalPath = joinPath(updaterDir, kJournalFile);
  Journal journal;
  auto read =
      readJSON(journalPath, [&](const json::Value& v) { return journalFromJson(v, journal); });
  if (!read) {
    if (read.error().isNotFound()) return ok();
    return read;
  }
  if (journal.phase == kPhaseComplete) return ok();
  if (journal.phase != kPhaseApplying || !isBareBackupName(journal.backup)) {
    return fail(text::kJournalInvalid);
  }

  const std::string backupDir = joinPath(updaterDir, journal.backup);
  if (auto s = checkBackupFolder(backupDir); !s) return s;
  // The request's walk of the working folder leaves the backups out; this one is about to be
  // read and moved from, so it gets the same walk here.
  if (platform::fileKind(backupDir, /*followLinks=*/false)) {
    if (auto s = safeTree(backupDir); !s) return s;
  }
  if (journal.entries) {
    for (const Entry& entry : *journal.entries) {
      if (!isManagedEntry(entry.name)) return fail(text::kJournalPathInvalid);
      if (auto s = restoreEntry(folder, backupDir, entry); !s) return s;
    }
  }
  // The restoring moves must be on disk before the journal that would redo them goes away.
  if (auto s = syncDirectories({folder, backupDir}); !s) return s;
  return platform::removePath(journalPath);
}

Result<Journal> readJournal(std::string_view updaterDir) {
  Journal journal;
  auto read = readJSON(joinPath(updaterDir, kJournalFile),
                       [&](const json::Value& v) { return journalFromJson(v, journal); });
  if (!read) {
    if (read.error().isNotFound()) return Journal{};
    return fail(read.error());
  }
  return journal;
}

Status safeWorkingFolder(std::string_view updaterDir) {
  auto rootKind = platform::fileKind(updaterDir, /*followLinks=*/false);
  if (!rootKind) return fail(rootKind.error());
  if (*rootKind != platform::FileKind::kDirectory) return safeTree(updaterDir);
  auto entries = platform::listDir(updaterDir);
  if (!entries) return fail(entries.error());
  for (const platform::DirEntry& entry : *entries) {
    if (entry.kind == platform::FileKind::kRegular) continue;
    if (entry.kind == platform::FileKind::kDirectory && entry.name.starts_with(kBackupPrefix)) {
      continue;
    }
    // Links and special files are refused by the walk with its own text; other folders are
    // walked whole.
    if (auto s = safeTree(joinPath(updaterDir, entry.name)); !s) return s;
  }
  return ok();
}

}  // namespace lumaret

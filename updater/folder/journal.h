// The journaled swap of the managed entries and its recovery.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "protocol/messages.h"

namespace lumaret {

struct Entry {
  std::string name;
  bool existed = false;
};
struct Journal {
  std::string phase;
  std::string backup;
  std::optional<std::vector<Entry>> entries;
};

/// The user data that came with an update: its raw JSON text, and whether the request decoder
/// has already found it to be one complete, well-formed JSON value while it scanned the request
/// (then apply does not scan up to 32 MiB a second time).
struct BackupText {
  BackupText(std::string_view raw, bool checked = false) : text(raw), wellFormed(checked) {}
  BackupText(const std::string& raw) : text(raw) {}
  BackupText(const char* raw) : text(raw) {}
  std::string_view text;
  bool wellFormed = false;
};

/// Backs up the user data, writes the journal, swaps the managed entries from `stageDir` into
/// `folder`, and rolls back on failure. Returns the backup path (empty when nothing was
/// written); on failure after the journal the path comes with the error. `backup` is the
/// extension's data as received; no value means that no data came with this update at all
/// (the command-line update): the backup folder then holds kNoDataFile, which says so, and no
/// learning-data.json.
struct ApplyResult {
  std::string backupPath;
  std::optional<Error> error;
  /// The "complete" journal is stored and flushed: no crash can undo this update any more.
  bool durable = false;
};
ApplyResult apply(std::string_view folder, std::string_view updaterDir, std::string_view stageDir,
                  std::optional<BackupText> backup, const Emit& emit);

/// The file that stands in a backup folder for learning-data.json when no data came.
inline constexpr std::string_view kNoDataFile = "no-learning-data.txt";

/// Undoes an unfinished update recorded in `updaterDir/journal.json`; nothing to do is success.
/// Before it restores anything it walks the backup folder it uses with safeTree.
Status recoverUpdate(std::string_view folder, std::string_view updaterDir);

/// The journal in `updaterDir/journal.json` as stored, in any phase; an empty Journal when
/// there is none. A journal that cannot be read or decoded is an error.
Result<Journal> readJournal(std::string_view updaterDir);

/// The walk of the working folder before recovery: its top level may hold only regular files
/// and directories, and every directory in it is walked with safeTree except the backup
/// folders. Those are walked only when used: recovery walks the one its journal names, and
/// nothing else reads them (the pruning of old code copies never follows a link). So the cost
/// of a request does not grow with the number of past updates.
Status safeWorkingFolder(std::string_view updaterDir);

}  // namespace lumaret

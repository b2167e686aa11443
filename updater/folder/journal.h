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

/// Backs up the user data, writes the journal, swaps the managed entries from `stageDir` into
/// `folder`, and rolls back on failure. Returns the backup path (empty when nothing was
/// written); on failure after the journal the path comes with the error.
struct ApplyResult {
  std::string backupPath;
  std::optional<Error> error;
};
ApplyResult apply(std::string_view folder, std::string_view updaterDir, std::string_view stageDir,
                  std::string_view backup, const Emit& emit);

/// Undoes an unfinished update recorded in `updaterDir/journal.json`; nothing to do is success.
Status recoverUpdate(std::string_view folder, std::string_view updaterDir);

}  // namespace lumaret

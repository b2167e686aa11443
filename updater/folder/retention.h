// Bounded history of the working folder: old code copies go, the user's data stays.
#pragma once

#include <string_view>

#include "core/error.h"

namespace lumaret {

/// How many backup folders keep their code copies (the managed entries of the release that an
/// update replaced): the newest ones that still hold one.
inline constexpr int kCodeCopiesKept = 2;

/// Removes the code copies from every backup folder of `updaterDir` (named "backup-" and
/// decimal digits) except the newest kCodeCopiesKept that hold one, and finishes the removals
/// that an interrupted run left. Only managed entries and the leftovers of this removal are
/// removed: every backup folder and every other file in it stays, byte for byte. The backup
/// that journal.json names is never touched, and a journal that cannot be read stops the whole
/// removal before anything changes. Safe to interrupt at any point: each entry is first
/// renamed to a leftover name inside its backup folder (so a backup holds the whole entry or
/// none of it), then removed; the next run removes what is left. Nothing here is flushed: every
/// state a power cut can bring back is one of those. Returns the first failure after trying
/// every backup folder; callers that have already succeeded ignore it.
Status pruneBackups(std::string_view updaterDir);

}  // namespace lumaret

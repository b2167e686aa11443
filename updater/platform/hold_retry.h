// Bounded retries of a file-system step that another program holds for a moment. On Windows,
// virus scanners, the search indexer, backup and sync tools open files briefly, often right
// after they were written, and often without delete sharing; while such a handle is open,
// moving or removing the file fails with a sharing violation, and renaming a folder that holds
// it fails with "access denied". The Windows file layer retries those steps under this policy.
// It makes no system call itself, so that it can be tested on every platform.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace lumaret::platform {

/// Longest time that one move, replacement or removal keeps retrying while its file is held.
/// The holds this is for (a scan or an indexing pass of a file just written) last from tens to
/// a few hundred milliseconds, so 2 s outlasts them several times over. A program that keeps
/// the file open for good (an editor, a viewer) is not waited out: the user, who watches the
/// extension page, gets the "in use" answer within seconds and the rollback still runs. The
/// budget is per step, so a request that meets one short hold pays only for that hold.
inline constexpr std::chrono::milliseconds kHoldRetryBudget{2'000};
/// The wait after the first held attempt; each later wait doubles, up to kHoldRetryMaxWait,
/// so that a hold of a few milliseconds costs about that much, and a long one is probed a
/// dozen times rather than hundreds.
inline constexpr std::chrono::milliseconds kHoldRetryFirstWait{10};
inline constexpr std::chrono::milliseconds kHoldRetryMaxWait{250};

enum class AttemptOutcome {
  kDone,    ///< the step happened
  kHeld,    ///< nothing happened, because another program holds the file for now
  kFailed,  ///< nothing happened, for a reason that waiting does not change
};

/// The wait before the next attempt, after `heldAttempts` (at least 1) attempts in a row found
/// the file held and `elapsed` has passed since the first attempt began; nothing once the budget
/// is spent. The last wait is cut to what is left of the budget, so that one attempt falls at
/// its end and none after it.
inline std::optional<std::chrono::milliseconds> holdRetryWait(int heldAttempts,
                                                              std::chrono::milliseconds elapsed) {
  if (elapsed >= kHoldRetryBudget) return std::nullopt;
  std::chrono::milliseconds wait = kHoldRetryFirstWait;
  for (int i = 1; i < heldAttempts && wait < kHoldRetryMaxWait; ++i) wait *= 2;
  return std::min({wait, kHoldRetryMaxWait, kHoldRetryBudget - elapsed});
}

/// Runs `attempt` (returning an AttemptOutcome) until it is done or failed, or still held when
/// the budget is spent, and returns its last outcome. `now` returns a steady time as
/// std::chrono::milliseconds, `sleep` waits for the given milliseconds. An attempt that is done
/// or failed ends the loop at once: other errors never wait. Each attempt must either happen
/// whole or change nothing, so that the caller's records mean the same after a retry.
template <class Attempt, class Now, class Sleep>
AttemptOutcome retryWhileHeld(Attempt&& attempt, Now&& now, Sleep&& sleep) {
  const std::chrono::milliseconds start = now();
  for (int held = 1;; ++held) {
    const AttemptOutcome outcome = attempt();
    if (outcome != AttemptOutcome::kHeld) return outcome;
    const auto wait = holdRetryWait(held, now() - start);
    if (!wait) return outcome;
    sleep(*wait);
  }
}

}  // namespace lumaret::platform

// The retry policy for steps that another program holds for a moment, driven by injected
// outcome sequences and a clock that only the waits move.
#include "platform/hold_retry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace lumaret::platform {
namespace {

using std::chrono::milliseconds;
using Outcome = AttemptOutcome;

struct Played {
  Outcome result;
  std::vector<milliseconds> waits;
  std::vector<milliseconds> attemptTimes;  // on the fake clock
};

// Plays `outcomes` in order; once they run out, the last one repeats (a hold that never ends).
Played play(const std::vector<Outcome>& outcomes, milliseconds attemptCost = milliseconds(0)) {
  Played run;
  milliseconds clock(5'000);  // any start: only differences count
  std::size_t next = 0;
  run.result = retryWhileHeld(
      [&] {
        run.attemptTimes.push_back(clock);
        clock += attemptCost;
        const Outcome o = outcomes[std::min(next, outcomes.size() - 1)];
        ++next;
        return o;
      },
      [&] { return clock; },
      [&](milliseconds wait) {
        run.waits.push_back(wait);
        clock += wait;
      });
  return run;
}

TEST(HoldRetry, OnlyHeldAttemptsAreRetriedAndNothingWaitsOtherwise) {
  struct Case {
    std::string name;
    std::vector<Outcome> outcomes;
    Outcome result;
    std::vector<milliseconds> waits;
  };
  const std::vector<Case> cases = {
      {"done at once", {Outcome::kDone}, Outcome::kDone, {}},
      {"another error fails at once", {Outcome::kFailed, Outcome::kDone}, Outcome::kFailed, {}},
      {"released after three tries",
       {Outcome::kHeld, Outcome::kHeld, Outcome::kHeld, Outcome::kDone},
       Outcome::kDone,
       {milliseconds(10), milliseconds(20), milliseconds(40)}},
      {"held, then another error",
       {Outcome::kHeld, Outcome::kFailed, Outcome::kDone},
       Outcome::kFailed,
       {milliseconds(10)}},
  };
  for (const Case& c : cases) {
    const Played run = play(c.outcomes);
    EXPECT_EQ(run.result, c.result) << c.name;
    EXPECT_EQ(run.waits, c.waits) << c.name;
    EXPECT_EQ(run.attemptTimes.size(), c.waits.size() + 1) << c.name;
  }
}

TEST(HoldRetry, AHoldThatOutlastsTheBudgetEndsWithOneAttemptAtItsEnd) {
  for (milliseconds cost : {milliseconds(0), milliseconds(7), milliseconds(600)}) {
    const Played run = play({Outcome::kHeld}, cost);
    EXPECT_EQ(run.result, Outcome::kHeld);
    ASSERT_GE(run.attemptTimes.size(), 2u) << cost.count();
    const milliseconds first = run.attemptTimes.front();
    const milliseconds last = run.attemptTimes.back();
    // The last attempt begins within the budget; with cheap attempts, exactly at its end.
    EXPECT_LE(last - first, kHoldRetryBudget) << cost.count();
    if (cost == milliseconds(0)) {
      EXPECT_EQ(last - first, kHoldRetryBudget);
    }
    // Waits double from the first and never exceed the cap; every one is positive, so the
    // loop ends on any clock that moves while it sleeps.
    EXPECT_EQ(run.waits.front(), kHoldRetryFirstWait);
    for (std::size_t i = 0; i < run.waits.size(); ++i) {
      EXPECT_GT(run.waits[i], milliseconds(0));
      EXPECT_LE(run.waits[i], kHoldRetryMaxWait);
      if (i > 0 && i + 1 < run.waits.size()) {
        EXPECT_EQ(run.waits[i], std::min(run.waits[i - 1] * 2, kHoldRetryMaxWait));
      }
    }
  }
  // A dozen or so probes over the budget, not hundreds.
  EXPECT_LE(play({Outcome::kHeld}).attemptTimes.size(), 20u);
}

TEST(HoldRetry, TheWaitIsCutToTheBudgetAndNoneIsLeftAfterIt) {
  EXPECT_EQ(holdRetryWait(1, milliseconds(0)), kHoldRetryFirstWait);
  EXPECT_EQ(holdRetryWait(30, milliseconds(0)), kHoldRetryMaxWait);
  EXPECT_EQ(holdRetryWait(30, kHoldRetryBudget - milliseconds(3)), milliseconds(3));
  EXPECT_EQ(holdRetryWait(1, kHoldRetryBudget), std::nullopt);
  EXPECT_EQ(holdRetryWait(1, kHoldRetryBudget + milliseconds(1)), std::nullopt);
}

}  // namespace
}  // namespace lumaret::platform

/*
 * Starts a child through platform::runProcess and repeats the start only when the error text
 * matches one pattern, up to four attempts on Windows and one elsewhere.
 */
#include "support/support_process.h"

#include <chrono>
#include <thread>

namespace lumaret::testing {

Result<platform::ProcessResult> runChild(std::string_view program,
                                         const std::vector<std::string>& args,
                                         const platform::ProcessOptions& options) {
#ifdef _WIN32
  constexpr int kTries = 4;
#else
  constexpr int kTries = 1;
#endif
  for (int attempt = 1;; ++attempt) {
    auto r = platform::runProcess(program, args, options);
    const bool wineHiccup = !r && r.error().message().starts_with("start ") &&
                            r.error().message().ends_with("Internal error.");
    if (r || !wineHiccup || attempt == kTries) return r;
    // The wait grows with the attempt, 250, 500, then 750 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(250 * attempt));
  }
}

}  // namespace lumaret::testing

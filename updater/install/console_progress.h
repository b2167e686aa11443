// The download's progress line of the console modes (--install, --update).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace lumaret {

/// Shows bytes, percent and rate of one download. On a terminal the line is redrawn in place
/// (carriage return) at each update; otherwise, where a log or a pipe collects the output, a
/// line is printed when the download starts and each time it passes another tenth.
class ConsoleProgress {
 public:
  explicit ConsoleProgress(bool terminal) : terminal_(terminal) {}
  ~ConsoleProgress() { end(); }
  ConsoleProgress(const ConsoleProgress&) = delete;
  ConsoleProgress& operator=(const ConsoleProgress&) = delete;

  void update(std::int64_t received, std::int64_t total);
  /// Ends a line drawn in place; nothing otherwise. Idempotent.
  void end();

 private:
  using Clock = std::chrono::steady_clock;
  bool terminal_;
  bool started_ = false;
  bool drawn_ = false;
  Clock::time_point start_;
  std::int64_t startBytes_ = 0;
  int tenth_ = -1;              ///< last tenth printed (not on a terminal)
  std::size_t lastLength_ = 0;  ///< of the line drawn last (on a terminal)
};

}  // namespace lumaret

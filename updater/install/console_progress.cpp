#include "install/console_progress.h"

#include <cstdio>
#include <string>

#include "core/error.h"
#include "core/texts.h"
#include "platform/platform.h"
#include "release/file_download.h"

namespace lumaret {

void ConsoleProgress::update(std::int64_t received, std::int64_t total) {
  const auto now = Clock::now();
  if (!started_) {
    started_ = true;
    start_ = now;
    startBytes_ = received;  // a resumed download's rate counts only this run's bytes
  }
  const int percent = total > 0 ? static_cast<int>(received * 100 / total) : 100;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const auto rate = static_cast<std::int64_t>(
      seconds > 0 ? static_cast<double>(received - startBytes_) / seconds : 0.0);
  const std::string line = formatMessage(
      text::kDownloadProgressFormat,
      {megabytes(received), megabytes(total), std::to_string(percent), megabytes(rate)});
  if (terminal_) {
    // Blanks over what a longer line before left (the lines differ only in ASCII digits, so
    // bytes count columns here); no terminal escape, which a Windows console may print as is.
    const std::size_t blanks = lastLength_ > line.size() ? lastLength_ - line.size() : 0;
    platform::printOut("\r" + line + std::string(blanks, ' '));
    lastLength_ = line.size();
    drawn_ = true;
    return;
  }
  const int tenth = percent / 10;
  if (tenth == tenth_) return;
  tenth_ = tenth;
  platform::printOut(line + "\n");
}

void ConsoleProgress::end() {
  if (!drawn_) return;
  drawn_ = false;
  platform::printOut("\n");
}

}  // namespace lumaret

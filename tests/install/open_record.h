// Reading what the guide's opener was asked to open. Wine's rundll32.exe hands the page to its
// browser program asynchronously, so the record may appear shortly after the opener returned.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace lumaret::testing {

/// The record's content once it exists (bounded wait), or "" when it never appears.
inline std::string waitForOpenRecord(const std::string& record) {
  constexpr int kAttempts = 300;
  for (int i = 0; i < kAttempts; ++i) {
    if (auto data = platform::readFile(record); data && !data->empty()) return *data;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "";
}

/// The part of a guide page's name that survives being turned into a file URL: its digits.
inline std::string pageNameDigits(const std::string& pageName) {
  return pageName.substr(pageName.find('-') + 1);
}

}  // namespace lumaret::testing

// Definitions of the test hooks; included by exactly one source file per platform, which also
// defines killSelfNow().
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/hooks_common.h"
#include "platform/platform.h"

namespace lumaret::platform {
namespace detail {

#ifdef LUMARET_TEST_HOOKS

namespace hooks {

inline long g_points = 0;
inline bool g_atexitRegistered = false;
inline std::string g_renameConfig;
inline long g_renameMatches = 0;

inline void writeCountAtExit() {
  std::string path = envVar("LUMARET_CRASH_COUNT_FILE");
  if (path.empty()) return;
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fprintf(f, "%ld", g_points);
    std::fclose(f);
  }
}

inline long parseCount(const std::string& text) {
  if (text.empty()) return 0;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  return (end != nullptr && *end == '\0' && v > 0) ? v : 0;
}

}  // namespace hooks

void mutationPointImpl(const char* what, std::string_view path, std::string_view target) {
  using namespace hooks;
  ++g_points;
  if (!g_atexitRegistered && !envVar("LUMARET_CRASH_COUNT_FILE").empty()) {
    g_atexitRegistered = true;
    std::atexit(writeCountAtExit);
  }
  if (std::string trace = envVar("LUMARET_MUTATION_TRACE"); !trace.empty()) {
    if (std::FILE* f = std::fopen(trace.c_str(), "ab")) {
      // Appended piece by piece: GCC 12 warns falsely about `"a" + std::string` at -O3.
      std::string line = std::to_string(g_points);
      line += ' ';
      line += what;
      line += ' ';
      line += path;
      if (!target.empty()) {
        line += '\t';
        line += target;
      }
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), f);
      std::fclose(f);
    }
  }
  long crashAt = parseCount(envVar("LUMARET_CRASH_AT"));
  if (crashAt != 0 && g_points == crashAt) killSelfNow();
}

Status injectedRenameFailure(std::string_view from, std::string_view to) {
  using namespace hooks;
  std::string match = envVar("LUMARET_FAIL_RENAME_MATCHING");
  std::string nthText = envVar("LUMARET_FAIL_RENAME_NTH");
  std::string config = match + '\n' + nthText;
  if (config != g_renameConfig) {
    g_renameConfig = config;
    g_renameMatches = 0;
  }
  if (match.empty() || to.find(match) == std::string_view::npos) return ok();
  long nth = parseCount(nthText);
  if (nth == 0) nth = 1;
  if (++g_renameMatches != nth) return ok();
  return fail(
      Error::system("rename " + std::string(from) + " " + std::string(to) + ": injected failure",
                    SysKind::kOther, 0));
}

#else

void mutationPointImpl(const char*, std::string_view, std::string_view) {}
Status injectedRenameFailure(std::string_view, std::string_view) { return ok(); }

#endif

}  // namespace detail

void mutationPoint(const char* what) { detail::mutationPointImpl(what, {}, {}); }
void mutationPoint(const char* what, std::string_view path) {
  detail::mutationPointImpl(what, path, {});
}
void mutationPoint(const char* what, std::string_view source, std::string_view target) {
  detail::mutationPointImpl(what, source, target);
}

}  // namespace lumaret::platform

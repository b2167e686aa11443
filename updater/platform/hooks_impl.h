// Definitions of the test hooks; included by exactly one source file per platform, which also
// defines killSelfNow().
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/hooks_common.h"
#include "platform/platform.h"

namespace lumaret::platform {
namespace detail {

#ifdef LUMARET_TEST_HOOKS

namespace hooks {

// Shared by all the hooks below and changed without a lock, so the numbering is only meaningful
// while points are passed from one thread at a time.
inline long g_points = 0;
inline bool g_atexitRegistered = false;
// The steering text seen by the last call, kept with its own match count for renames and for
// directory flushes, so that changing one pair of variables does not restart the other's count.
inline std::string g_renameConfig;
inline long g_renameMatches = 0;
inline std::string g_syncDirConfig;
inline long g_syncDirMatches = 0;

// Reads the path again at exit, so the variable must still be set then. A process ended by
// killSelfNow() never gets here and leaves no count.
inline void writeCountAtExit() {
  std::string path = envVar("LUMARET_CRASH_COUNT_FILE");
  if (path.empty()) return;
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fprintf(f, "%ld", g_points);
    std::fclose(f);
  }
}

// Zero stands for "not set": "3" gives 3, while "", "0", "-2" and "3x" all give 0.
inline long parseCount(const std::string& text) {
  if (text.empty()) return 0;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  return (end != nullptr && *end == '\0' && v > 0) ? v : 0;
}

// True when the call whose subject is `subject` is the one that LUMARET_FAIL_<kind>_MATCHING and
// LUMARET_FAIL_<kind>_NTH select; the count restarts whenever either variable changes.
inline bool selected(const char* matchVar, const char* nthVar, std::string_view subject,
                     std::string& config, long& matches) {
  std::string match = envVar(matchVar);
  std::string nthText = envVar(nthVar);
  // The line feed keeps the two parts apart: without it, "a1" with "2" and "a" with "12" would
  // look like the same setting.
  std::string now = match + '\n' + nthText;
  if (now != config) {
    config = now;
    matches = 0;
  }
  if (match.empty() || subject.find(match) == std::string_view::npos) return false;
  long nth = parseCount(nthText);
  if (nth == 0) nth = 1;
  // Calls that do not match returned above uncounted. Equality makes the failure happen once: with
  // n = 2 the matching calls give false, true, false, so a later attempt goes through.
  return ++matches == nth;
}

}  // namespace hooks

void mutationPointImpl(const char* what, std::string_view path, std::string_view target) {
  using namespace hooks;
  // Counted even when no variable is set, so that the trace, the exit count and the crash position
  // share one numbering.
  ++g_points;
  if (!g_atexitRegistered && !envVar("LUMARET_CRASH_COUNT_FILE").empty()) {
    g_atexitRegistered = true;
    std::atexit(writeCountAtExit);
  }
  if (std::string trace = envVar("LUMARET_MUTATION_TRACE"); !trace.empty()) {
    // Opened and closed at each point, so the line has left the stdio buffer before a kill below,
    // which flushes nothing.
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
  // Comes after the trace, whose last line therefore names the step that the kill prevented.
  long crashAt = parseCount(envVar("LUMARET_CRASH_AT"));
  if (crashAt != 0 && g_points == crashAt) killSelfNow();
}

Status injectedRenameFailure(std::string_view from, std::string_view to) {
  using namespace hooks;
  if (!selected("LUMARET_FAIL_RENAME_MATCHING", "LUMARET_FAIL_RENAME_NTH", to, g_renameConfig,
                g_renameMatches)) {
    return ok();
  }
  return fail(
      Error::system("rename " + std::string(from) + " " + std::string(to) + ": injected failure",
                    SysKind::kOther, 0));
}

Status injectedSyncDirFailure(std::string_view subject, std::string_view dir) {
  using namespace hooks;
  // Matches `subject` but reports `dir`, since for replaceFile the two differ.
  if (!selected("LUMARET_FAIL_SYNC_DIR_MATCHING", "LUMARET_FAIL_SYNC_DIR_NTH", subject,
                g_syncDirConfig, g_syncDirMatches)) {
    return ok();
  }
  return fail(Error::system("sync " + std::string(dir) + ": injected failure", SysKind::kOther, 0));
}

void lockGate() {
  const std::string gate = envVar("LUMARET_LOCK_GATE");
  if (gate.empty()) return;
  if (std::FILE* f = std::fopen((gate + ".opened").c_str(), "wb")) std::fclose(f);
  // 3000 waits of 10 ms make the 30 s limit; after it the function returns normally and the caller
  // goes on to lock.
  for (int i = 0; i < 3000; ++i) {
    if (std::FILE* f = std::fopen(gate.c_str(), "rb")) {
      std::fclose(f);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string kernelReleaseOverride() { return envVar("LUMARET_KERNEL_RELEASE"); }

}  // namespace detail

std::optional<std::chrono::milliseconds> downloadLimitOverride() {
  const std::string text = envVar("LUMARET_DOWNLOAD_LIMIT_MS");
  // Nine digits are at most 999999999, which fits even a 32-bit long, so std::stol cannot throw.
  // The digit check also refuses signs and spaces, which std::stol would accept.
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(std::stol(text));
}

namespace detail {

#else

void lockGate() {}
std::string kernelReleaseOverride() { return {}; }

}  // namespace detail

std::optional<std::chrono::milliseconds> downloadLimitOverride() { return std::nullopt; }

namespace detail {
// Same signatures as the hooked versions, so callers need no conditional code.
void mutationPointImpl(const char*, std::string_view, std::string_view) {}
Status injectedRenameFailure(std::string_view, std::string_view) { return ok(); }
Status injectedSyncDirFailure(std::string_view, std::string_view) { return ok(); }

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

// What a helper program file says about itself: the platform it runs on, from its executable
// header, and its version, release host and build kind, from the version record that every
// build links in (program_version.cpp.in). The publisher's tool reads them before it names a
// program in a feed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

/// The version record is this text followed by the version and a NUL. A macro so that the
/// generated translation unit can join it with the version into one literal.
#define LUMARET_VERSION_RECORD_PREFIX "lumaret-updater-version="
/// After the version's NUL: this text, the release host and a NUL, then the build field, the
/// build kind and a NUL.
#define LUMARET_HOST_FIELD "host="
#define LUMARET_BUILD_FIELD "build="

namespace lumaret {

inline constexpr std::string_view kVersionRecordPrefix = LUMARET_VERSION_RECORD_PREFIX;
inline constexpr std::string_view kHostField = LUMARET_HOST_FIELD;
inline constexpr std::string_view kBuildField = LUMARET_BUILD_FIELD;

/// The build kind of a program built for users: no test setting compiled in. Any other build is
/// "test:" followed by the settings that make it one, separated by commas (cmake/settings.cmake
/// names them: a state folder override, an extra CA file, test hooks, a debug or sanitizer
/// build).
inline constexpr std::string_view kReleaseBuild = "release";
inline constexpr std::string_view kTestBuildPrefix = "test:";

/// The version that a version record holds (the text after the prefix).
std::string_view versionOfRecord(const char* record);

/// A helper program as read from its file.
struct ProgramIdentity {
  std::string platform;  ///< kPlatformWindowsX64 or kPlatformLinuxX64 (release/feed.h)
  std::string version;   ///< a plain version (release/feed.h)
  /// The release host it downloads from, exactly as built; empty when the record has none (a
  /// build older than the host field).
  std::string releaseHost;
  /// kReleaseBuild, or kTestBuildPrefix and the test settings; empty as releaseHost.
  std::string buildKind;
  /// The test settings named by a test build's kind, in the order the kind lists them.
  std::vector<std::string> testSettings() const;
};

/// Reads the platform and version of a program file's bytes. The platform comes from the header
/// of an x86-64 executable: a 64-bit little-endian ELF executable or position-independent
/// executable, or a PE32+ image that is not a DLL. The version comes from the one version
/// record in the file: the prefix, a plain version, then a NUL; the host and build fields
/// follow it, each up to its own NUL (both or neither). Fails with a short English
/// reason when the bytes are no such executable, or hold no version record or more than one.
/// (The prefix on its own, as a program that searches for it holds it, is no record.)
Result<ProgramIdentity> identifyProgram(std::string_view bytes);

}  // namespace lumaret

// What a helper program file says about itself: the platform it runs on, from its executable
// header, and its version, from the version record that every build links in
// (program_version.cpp.in). The publisher's tool reads both before it names a program in a feed.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

/// The version record is this text followed by the version and a NUL. A macro so that the
/// generated translation unit can join it with the version into one literal.
#define LUMARET_VERSION_RECORD_PREFIX "lumaret-updater-version="

namespace lumaret {

inline constexpr std::string_view kVersionRecordPrefix = LUMARET_VERSION_RECORD_PREFIX;

/// The version that a version record holds (the text after the prefix).
std::string_view versionOfRecord(const char* record);

/// A helper program as read from its file.
struct ProgramIdentity {
  std::string platform;  ///< kPlatformWindowsX64 or kPlatformLinuxX64 (release/feed.h)
  std::string version;   ///< a plain version (release/feed.h)
};

/// Reads the platform and version of a program file's bytes. The platform comes from the header
/// of an x86-64 executable: a 64-bit little-endian ELF executable or position-independent
/// executable, or a PE32+ image that is not a DLL. The version comes from the one version
/// record in the file: the prefix, a plain version, then a NUL. Fails with a short English
/// reason when the bytes are no such executable, or hold no version record or more than one.
/// (The prefix on its own, as a program that searches for it holds it, is no record.)
Result<ProgramIdentity> identifyProgram(std::string_view bytes);

}  // namespace lumaret

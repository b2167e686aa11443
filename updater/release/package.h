// Verification and extraction of a release package into a staging folder.
#pragma once

#include <string_view>

#include "core/error.h"
#include "folder/validate.h"
#include "protocol/messages.h"

namespace lumaret {

inline constexpr std::size_t kMaxPackageEntries = 1000;
inline constexpr std::uint64_t kMaxUnpackedBytes = 104'857'600;

/// Proves the bytes are the released package, extracts it below `destination` and checks the
/// result against the Release and the installed Manifest (`current.name` empty: fresh install).
/// On success the extracted files and their folders are on stable storage (not the entry of
/// `destination` itself in its parent).
Status unpack(std::string_view package, std::string_view destination, const Release& release,
              const Manifest& current);

/// unpack for a package kept on disk (a download's checked partial): the same checks and
/// extraction, reading the archive from the file piece by piece instead of from memory. The
/// caller vouches for the digest (downloadFile checked it as the bytes arrived); the length is
/// checked here again, on the file as it is now.
Status unpackFile(std::string_view packagePath, std::string_view destination,
                  const Release& release, const Manifest& current);

}  // namespace lumaret

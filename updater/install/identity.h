// The extension ID a browser gives an unpacked extension folder.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/path.h"

namespace lumaret {

/// Number of letters in an extension ID.
inline constexpr std::size_t kExtensionIdLength = 32;

/// The platform name passed to extensionID by this build: the browser on Windows hashes the
/// folder path as UTF-16, the browser on Linux hashes its UTF-8 bytes.
inline constexpr std::string_view kIdentityPlatform =
    kNativePathStyle == PathStyle::kWindows ? "windows" : "linux";

/// The browser's ID for an unpacked extension: SHA-256 over the decoded manifest `key` when it
/// is not empty (folder and platform then play no part), otherwise over the folder path. For
/// platform "windows" the path's drive letter is upper-cased (only when the second byte is ':')
/// and the path hashed as UTF-16LE without BOM or terminator; any other platform hashes the
/// UTF-8 bytes as they are. The first 16 digest bytes become 32 letters 'a'..'p', high nibble
/// first. A key that is not valid base64 fails with "illegal base64 data at input byte <n>".
Result<std::string> extensionID(std::string_view folder, std::string_view key,
                                std::string_view platform);

}  // namespace lumaret

// Base64 (standard alphabet, "=" padding) and hexadecimal.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace lumaret {

/// Standard base64 decoding: CR and LF anywhere are skipped; any other character outside the
/// alphabet, or wrong padding, fails with "illegal base64 data at input byte <n>" (<n> the
/// zero-based offset in `text`). Spare bits of the last group need not be zero.
Result<std::string> decodeBase64(std::string_view text);
std::string encodeBase64(std::string_view bytes);

std::string encodeHex(std::string_view bytes);  ///< lowercase
/// Exactly pairs of hexadecimal digits in either case.
Result<std::string> decodeHex(std::string_view text);

}  // namespace lumaret

// UTF-8 and UTF-16 conversions and the Unicode simple lower-case mapping.
#pragma once

#include <string>
#include <string_view>

namespace lumaret {

/// Invalid UTF-8 sequences become U+FFFD; characters beyond the BMP become surrogate pairs.
std::u16string utf8ToUtf16(std::string_view text);
/// Unpaired surrogates become U+FFFD.
std::string utf16ToUtf8(std::u16string_view text);
/// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string toValidUtf8(std::string_view text);
/// Simple (one-to-one) Unicode lower-case mapping, character by character; invalid bytes are
/// kept as they are so that distinct inputs stay distinct.
std::string simpleLower(std::string_view text);
/// Removes leading and trailing white space (ASCII and Unicode spaces).
std::string trimSpace(std::string_view text);

}  // namespace lumaret

// UTF-8 and UTF-16 conversions and the Unicode simple lower-case mapping.
//
// Invalid UTF-8 is handled byte by byte: every byte that does not begin a well-formed sequence
// (overlong forms, encoded surrogates and values above U+10FFFF included) counts as one invalid
// byte, so a truncated three-byte sequence yields two replacement characters.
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
/// The simple lower-case mapping of one code point (itself when it has none).
char32_t simpleLowerChar(char32_t c);
/// Removes leading and trailing white space (ASCII and Unicode spaces).
std::string trimSpace(std::string_view text);
/// Unicode white space as the program trims it: the ASCII spaces (line feed included), NEL,
/// NO-BREAK SPACE and the separators (categories Zs, Zl, Zp).
bool isUnicodeSpace(char32_t c);

/// Decodes the well-formed UTF-8 sequence at the start of `text`: returns its length (1 to 4)
/// and stores the code point in `cp`, or returns 0 when `text` is empty or does not start with a
/// well-formed sequence.
int decodeUtf8(std::string_view text, char32_t& cp);
/// Appends the UTF-8 form of `cp` (U+FFFD for a surrogate or a value above U+10FFFF).
void appendUtf8(std::string& out, char32_t cp);

}  // namespace lumaret

/*
 * Converts text between UTF-8 and UTF-16, repairs invalid UTF-8, and lower-cases and trims it.
 * Input in UTF-8 is walked with decodeUtf8, which returns the number of bytes it used or 0; on 0
 * the copying loops step over one byte themselves, so they always advance. Code points are written
 * back through appendUtf8, whose output is well-formed for whatever value it gets. No function
 * keeps state between calls.
 */
#include "core/text.h"

#include <algorithm>

#include "core/lower_table.h"

namespace lumaret {
namespace {

constexpr char32_t kReplacementChar = 0xFFFD;

}  // namespace

// Takes a decoded code point, not a byte: 0x85 and 0xA0 are also continuation bytes in UTF-8, so
// testing raw bytes would cut characters apart. Zero-width characters such as U+200B do not count
// as space.
bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// `cp` is written only on success, so a caller has to test for 0 before using it.
int decodeUtf8(std::string_view text, char32_t& cp) {
  if (text.empty()) return 0;
  auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  int length = 0;
  unsigned char low = 0x80;  // allowed range of the second byte
  unsigned char high = 0xBF;
  // 0xC0 and 0xC1 could only start overlong forms, so they fall through to the final refusal
  // together with stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;   // overlong
    if (b0 == 0xED) high = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;   // overlong
    if (b0 == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // Must come before the reads below, which would otherwise run past the end of a truncated
  // sequence.
  if (text.size() < static_cast<std::size_t>(length)) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
  // For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
  char32_t value = b0 & (0xFF >> (length + 1));
  value = (value << 6) | (byte(1) & 0x3F);
  for (int i = 2; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  cp = value;
  return length;
}

void appendUtf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacementChar;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::u16string utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // Enough for any input: no sequence yields more UTF-16 units than it has bytes.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    int n = decodeUtf8(text.substr(i), cp);
    if (n == 0) {
      cp = kReplacementChar;
      n = 1;
    }
    i += n;
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600 here: the upper ten bits give 0xD83D, the lower ten 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      // The low surrogate is already used up; without this step it would be read again as a lone
      // one.
      ++i;
    } else {
      appendUtf8(out, unit);  // a lone surrogate becomes U+FFFD
    }
  }
  return out;
}

std::string toValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    int n = decodeUtf8(text.substr(i), cp);
    if (n == 0) {
      appendUtf8(out, kReplacementChar);
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

char32_t simpleLowerChar(char32_t c) {
  const detail::LowerRange* begin = detail::kLowerRanges;
  const detail::LowerRange* end = begin + detail::kLowerRangeCount;
  // The first range whose last code point is not below c.
  const detail::LowerRange* r = std::lower_bound(
      begin, end, c, [](const detail::LowerRange& range, char32_t v) { return range.last < v; });
  // Code points inside a range but off its stride have no mapping: with a stride of 2, only every
  // second one from `first` changes. The binary search relies on the table being sorted by `last`.
  if (r == end || c < r->first || (c - r->first) % r->stride != 0) return c;
  return static_cast<char32_t>(static_cast<std::int64_t>(c) + r->delta);
}

std::string simpleLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    int n = decodeUtf8(text.substr(i), cp);
    if (n == 0) {
      out.push_back(text[i]);  // kept as it is, so distinct inputs stay distinct
      ++i;
      continue;
    }
    appendUtf8(out, simpleLowerChar(cp));
    i += n;
  }
  return out;
}

std::string trimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp = 0;
    int n = decodeUtf8(text.substr(begin), cp);
    // An invalid byte ends the trimming and stays in the result.
    if (n == 0 || !isUnicodeSpace(cp)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character: at most three continuation bytes.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    char32_t cp = 0;
    int n = decodeUtf8(text.substr(start, end - start), cp);
    // The decoded character must fill the whole stretch. For a space followed by a stray 0x80, the
    // decoder returns 1 for two bytes, so trimming stops instead of dropping the stray byte with
    // the space.
    if (n != static_cast<int>(end - start) || !isUnicodeSpace(cp)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

}  // namespace lumaret

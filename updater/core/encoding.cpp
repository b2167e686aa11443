// Base64 and hexadecimal. The base64 decoder works in groups of four symbols and reports the
// offset at which it finds a fault, so that its messages are the same on every platform:
//   - a character outside the alphabet: its own offset;
//   - "=" as the first or second symbol of a group: the offset of that "=";
//   - a single "=" where "==" is needed: the offset of the first "=" when another character
//     follows, the length of the text when the text ends;
//   - anything but CR and LF after the padding: the offset of that character;
//   - a text that ends inside a group: the offset where that group's symbols began, minus any
//     CR/LF skipped inside it (so a lone final symbol after complete groups reports its offset).
#include "core/encoding.h"

#include <array>
#include <string>

namespace lumaret {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> makeDecodeMap() {
  std::array<std::uint8_t, 256> map{};
  for (auto& v : map) v = kInvalid;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    map[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return map;
}
constexpr std::array<std::uint8_t, 256> kDecodeMap = makeDecodeMap();

Failure badBase64(std::size_t offset) {
  return fail("illegal base64 data at input byte " + std::to_string(offset));
}

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::string> decodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::size_t si = 0;
  while (si < text.size()) {
    std::uint8_t group[4] = {0, 0, 0, 0};
    int symbols = 4;  // data symbols in this group
    bool more = true;
    for (int j = 0; j < 4 && more; ++j) {
      if (si == text.size()) {
        if (j == 0) return out;  // only line breaks after the last group
        return badBase64(si - j);
      }
      char in = text[si++];
      std::uint8_t v = kDecodeMap[static_cast<unsigned char>(in)];
      if (v != kInvalid) {
        group[j] = v;
        continue;
      }
      if (isLineBreak(in)) {
        --j;
        continue;
      }
      if (in != kPad) return badBase64(si - 1);
      // Padding: the group ends here, and so must the text.
      if (j < 2) return badBase64(si - 1);
      if (j == 2) {  // a second "=" must follow
        while (si < text.size() && isLineBreak(text[si])) ++si;
        if (si == text.size()) return badBase64(text.size());
        if (text[si] != kPad) return badBase64(si - 1);
        ++si;
      }
      while (si < text.size() && isLineBreak(text[si])) ++si;
      if (si < text.size()) return badBase64(si);
      symbols = j;
      more = false;
    }
    std::uint32_t bits = (std::uint32_t{group[0]} << 18) | (std::uint32_t{group[1]} << 12) |
                         (std::uint32_t{group[2]} << 6) | group[3];
    out.push_back(static_cast<char>(bits >> 16));
    if (symbols >= 3) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (symbols == 4) out.push_back(static_cast<char>(bits & 0xFF));
  }
  return out;
}

std::string encodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t bits = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                         (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                         static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[bits >> 18]);
    out.push_back(kAlphabet[(bits >> 12) & 0x3F]);
    out.push_back(kAlphabet[(bits >> 6) & 0x3F]);
    out.push_back(kAlphabet[bits & 0x3F]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t bits = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (rest == 2) bits |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    out.push_back(kAlphabet[bits >> 18]);
    out.push_back(kAlphabet[(bits >> 12) & 0x3F]);
    out.push_back(rest == 2 ? kAlphabet[(bits >> 6) & 0x3F] : kPad);
    out.push_back(kPad);
  }
  return out;
}

std::string encodeHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

Result<std::string> decodeHex(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = hexValue(text[i]);
    if (high < 0) return fail("invalid hexadecimal digit at byte " + std::to_string(i));
    if (i + 1 == text.size()) return fail("hexadecimal text of odd length");
    int low = hexValue(text[i + 1]);
    if (low < 0) return fail("invalid hexadecimal digit at byte " + std::to_string(i + 1));
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return out;
}

}  // namespace lumaret

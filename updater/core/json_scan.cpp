// The tree-less JSON scanner behind validate, scanObject and decodeString. It accepts exactly
// the grammar of the tree reader (json.cpp; the fuzz target checks that the two agree) but runs
// as a loop with one bit of state per nesting level, so request bodies of 32 MiB with any
// nesting are checked in linear time and without recursion.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/json_detail.h"
#include "core/text.h"

namespace lumaret::json {
namespace {

using Byte = unsigned char;

// Significant digits handed to strtod when a number's magnitude is near the double limit:
// enough for correct rounding, with one more digit standing for any non-zero rest.
constexpr std::size_t kMaxSignificantDigits = 800;
// Largest decimal exponent a finite double can need (DBL_MAX is about 1.8e308, i.e. 0.18e309).
constexpr std::int64_t kDoubleExponentLimit = 309;

// Bytes that stand for themselves inside a string: printable ASCII except '"' and '\\'.
constexpr std::array<bool, 256> makePlainStringBytes() {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}
constexpr std::array<bool, 256> kPlainStringByte = makePlainStringBytes();

// Whether any of the eight bytes in `w` is not a plain string byte: at or above 0x80, below
// 0x20, '"' or '\\'. Exact once the high bits are known to be clear (then no subtraction
// borrows across bytes for the "below" test); the equality tests may flag a byte that is plain
// next to one that is not, which only sends the caller to its byte-wise loop early.
constexpr bool hasSpecialByte(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  auto hasZeroByte = [](std::uint64_t x) { return ((x - kOnes) & ~x & kHigh) != 0; };
  if ((w & kHigh) != 0) return true;
  if (((w - kOnes * 0x20) & ~w & kHigh) != 0) return true;  // a byte below 0x20
  return hasZeroByte(w ^ (kOnes * '"')) || hasZeroByte(w ^ (kOnes * '\\'));
}

// The same test over sixteen bytes as one vector (SSE2 on x86-64, which both builds target):
// as signed bytes, everything at or above 0x80 is negative, so one "below 0x20" comparison
// covers both ends, and the two equality tests are exact here.
using Lanes = signed char __attribute__((vector_size(16)));
constexpr Lanes broadcast(signed char c) { return Lanes{} + c; }

bool hasSpecialLane(const Byte* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  const Lanes special = (v < broadcast(0x20)) | (v == broadcast('"')) | (v == broadcast('\\'));
  std::uint64_t halves[2];
  std::memcpy(halves, &special, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

bool isSpace(Byte c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(Byte c) { return c >= '0' && c <= '9'; }

int hexValue(Byte c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hexadecimal digits at p (the caller checked that they are inside the text).
bool readHex4(const Byte* p, unsigned& out) {
  out = 0;
  for (int i = 0; i < 4; ++i) {
    int v = hexValue(p[i]);
    if (v < 0) return false;
    out = out * 16 + static_cast<unsigned>(v);
  }
  return true;
}

// Scans the string token starting at the quote at p. Returns the position after the closing
// quote, or nullptr when the token is malformed. Appends the decoded text to `out` if given.
const Byte* scanString(const Byte* p, const Byte* end, std::string* out) {
  ++p;
  for (;;) {
    const Byte* run = p;
    // Thirty-two, then eight bytes at a time through long runs of plain text (a backup of user
    // data is mostly that), then byte by byte up to the next byte that needs a look.
    while (end - p >= 32 && !hasSpecialLane(p) && !hasSpecialLane(p + 16)) p += 32;
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      if (hasSpecialByte(word)) break;
      p += 8;
    }
    while (p < end && kPlainStringByte[*p]) ++p;
    if (out != nullptr) out->append(reinterpret_cast<const char*>(run), p - run);
    if (p == end) return nullptr;
    Byte c = *p;
    if (c == '"') return p + 1;
    if (c < 0x20) return nullptr;
    if (c == '\\') {
      if (end - p < 2) return nullptr;
      char simple = 0;
      switch (p[1]) {
        case '"':
          simple = '"';
          break;
        case '\\':
          simple = '\\';
          break;
        case '/':
          simple = '/';
          break;
        case 'b':
          simple = '\b';
          break;
        case 'f':
          simple = '\f';
          break;
        case 'n':
          simple = '\n';
          break;
        case 'r':
          simple = '\r';
          break;
        case 't':
          simple = '\t';
          break;
        case 'u':
          break;
        default:
          return nullptr;
      }
      if (simple != 0) {
        if (out != nullptr) out->push_back(simple);
        p += 2;
        continue;
      }
      unsigned unit = 0;
      if (end - p < 6 || !readHex4(p + 2, unit)) return nullptr;
      p += 6;
      char32_t cp = unit;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        unsigned low = 0;
        if (end - p < 6 || p[0] != '\\' || p[1] != 'u' || !readHex4(p + 2, low) || low < 0xDC00 ||
            low > 0xDFFF) {
          return nullptr;
        }
        p += 6;
        cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        return nullptr;
      }
      if (out != nullptr) appendUtf8(*out, cp);
      continue;
    }
    char32_t cp = 0;
    int n = decodeUtf8(std::string_view(reinterpret_cast<const char*>(p), end - p), cp);
    if (n == 0) return nullptr;
    if (out != nullptr) out->append(reinterpret_cast<const char*>(p), n);
    p += n;
  }
}

// Whether the number with the given digit runs is finite as a double, which the tree reader
// requires. Only magnitudes next to the limit are handed to strtod.
bool finiteNumber(const Byte* intBegin, const Byte* intEnd, const Byte* fracBegin,
                  const Byte* fracEnd, const Byte* expBegin, const Byte* expEnd, bool expNegative) {
  if (fracBegin == fracEnd && expBegin == expEnd && intEnd - intBegin < kDoubleExponentLimit) {
    return true;
  }
  // Decimal exponent E such that the value is 0.d1d2... times 10^E, d1 the first non-zero digit.
  const Byte* first = intBegin;
  while (first < intEnd && *first == '0') ++first;
  std::int64_t exponent = 0;
  bool inFraction = first == intEnd;
  if (!inFraction) {
    exponent = intEnd - first;
  } else {
    first = fracBegin;
    while (first < fracEnd && *first == '0') ++first;
    if (first == fracEnd) return true;  // zero
    exponent = -(first - fracBegin);
  }
  std::int64_t written = 0;
  constexpr std::int64_t kSaturation = std::int64_t{1} << 40;
  for (const Byte* e = expBegin; e < expEnd && written < kSaturation; ++e) {
    written = written * 10 + (*e - '0');
  }
  exponent += expNegative ? -written : written;
  if (exponent < kDoubleExponentLimit) return true;
  if (exponent > kDoubleExponentLimit) return false;

  std::string digits;
  bool rest = false;
  auto take = [&](const Byte* from, const Byte* to) {
    for (const Byte* d = from; d < to; ++d) {
      if (digits.size() < kMaxSignificantDigits) {
        digits.push_back(static_cast<char>(*d));
      } else if (*d != '0') {
        rest = true;
        break;
      }
    }
  };
  if (!inFraction) {
    take(first, intEnd);
    take(fracBegin, fracEnd);
  } else {
    take(first, fracEnd);
  }
  if (rest) digits.push_back('1');
  std::int64_t scale = exponent - static_cast<std::int64_t>(digits.size());
  digits.push_back('e');
  digits += std::to_string(scale);
  return std::isfinite(std::strtod(digits.c_str(), nullptr));
}

// Scans the number token at p; nullptr when malformed or not finite.
const Byte* scanNumber(const Byte* p, const Byte* end) {
  if (*p == '-') ++p;
  if (p == end) return nullptr;
  const Byte* intBegin = p;
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    while (p < end && isDigit(*p)) ++p;
  } else {
    return nullptr;
  }
  const Byte* intEnd = p;
  const Byte* fracBegin = p;
  const Byte* fracEnd = p;
  if (p < end && *p == '.') {
    ++p;
    fracBegin = p;
    if (p == end || !isDigit(*p)) return nullptr;
    while (p < end && isDigit(*p)) ++p;
    fracEnd = p;
  }
  const Byte* expBegin = p;
  const Byte* expEnd = p;
  bool expNegative = false;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) {
      expNegative = *p == '-';
      ++p;
    }
    expBegin = p;
    if (p == end || !isDigit(*p)) return nullptr;
    while (p < end && isDigit(*p)) ++p;
    expEnd = p;
  }
  if (!finiteNumber(intBegin, intEnd, fracBegin, fracEnd, expBegin, expEnd, expNegative)) {
    return nullptr;
  }
  return p;
}

const Byte* scanLiteral(const Byte* p, const Byte* end, std::string_view word) {
  if (static_cast<std::size_t>(end - p) < word.size()) return nullptr;
  for (char c : word) {
    if (*p++ != static_cast<Byte>(c)) return nullptr;
  }
  return p;
}

using MemberFn = std::function<Status(const RawMember&)>;

// Outcome of one scan: well-formed or not, and an error that the member callback returned.
struct Scan {
  bool wellFormed = false;
  Kind kind = Kind::kNull;
  std::optional<Error> callbackError;
};

Kind kindOf(Byte c) {
  switch (c) {
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case '"':
      return Kind::kString;
    case 't':
    case 'f':
      return Kind::kBool;
    case 'n':
      return Kind::kNull;
    default:
      return Kind::kNumber;
  }
}

Scan scanText(std::string_view text, const MemberFn* onMember) {
  Scan result;
  const Byte* p = reinterpret_cast<const Byte*>(text.data());
  const Byte* const end = p + text.size();
  if (end - p >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) p += 3;
  auto skipSpace = [&p, end] {
    while (p < end && isSpace(*p)) ++p;
  };
  skipSpace();
  if (p == end) return result;
  result.kind = kindOf(*p);
  const bool report = onMember != nullptr && result.kind == Kind::kObject;

  std::vector<bool> open;  // one entry per open container: true for an object
  // Name and value start of the current top-level member.
  const Byte* keyBegin = nullptr;
  const Byte* keyEnd = nullptr;
  const Byte* valueBegin = nullptr;
  enum class State { kValue, kKey, kAfterValue } state = State::kValue;
  for (;;) {
    switch (state) {
      case State::kValue:
        if (p == end) return result;
        if (report && open.size() == 1) valueBegin = p;
        switch (*p) {
          case '{':
          case '[': {
            bool object = *p == '{';
            open.push_back(object);
            ++p;
            skipSpace();
            if (p < end && *p == (object ? '}' : ']')) {
              ++p;
              open.pop_back();
              state = State::kAfterValue;
            } else {
              state = object ? State::kKey : State::kValue;
            }
            break;
          }
          case '"':
            p = scanString(p, end, nullptr);
            state = State::kAfterValue;
            break;
          case 't':
            p = scanLiteral(p, end, "true");
            state = State::kAfterValue;
            break;
          case 'f':
            p = scanLiteral(p, end, "false");
            state = State::kAfterValue;
            break;
          case 'n':
            p = scanLiteral(p, end, "null");
            state = State::kAfterValue;
            break;
          default:
            if (*p != '-' && !isDigit(*p)) return result;
            p = scanNumber(p, end);
            state = State::kAfterValue;
            break;
        }
        if (p == nullptr) return result;
        break;

      case State::kKey:
        if (p == end || *p != '"') return result;
        if (open.size() == 1) keyBegin = p;
        p = scanString(p, end, nullptr);
        if (p == nullptr) return result;
        if (open.size() == 1) keyEnd = p;
        skipSpace();
        if (p == end || *p != ':') return result;
        ++p;
        skipSpace();
        state = State::kValue;
        break;

      case State::kAfterValue:
        if (open.empty()) {
          skipSpace();
          result.wellFormed = p == end;
          return result;
        }
        if (report && open.size() == 1) {
          RawMember member;
          scanString(keyBegin, keyEnd, &member.name);
          member.raw = std::string_view(reinterpret_cast<const char*>(valueBegin), p - valueBegin);
          Status s = (*onMember)(member);
          if (!s) {
            result.callbackError = std::move(s.error());
            return result;
          }
        }
        skipSpace();
        if (p == end) return result;
        if (*p == ',') {
          ++p;
          skipSpace();
          state = open.back() ? State::kKey : State::kValue;
        } else if (*p == (open.back() ? '}' : ']')) {
          ++p;
          open.pop_back();
        } else {
          return result;
        }
        break;
    }
  }
}

}  // namespace

Status validate(std::string_view text) {
  if (!scanText(text, nullptr).wellFormed) return fail(detail::describeFault(text));
  return ok();
}

Result<Kind> scanObject(std::string_view text, const MemberFn& onMember) {
  Scan scan = scanText(text, &onMember);
  if (scan.callbackError) return fail(std::move(*scan.callbackError));
  if (!scan.wellFormed) return fail(detail::describeFault(text));
  return scan.kind;
}

Result<std::string> decodeString(std::string_view raw) {
  const Byte* p = reinterpret_cast<const Byte*>(raw.data());
  const Byte* end = p + raw.size();
  std::string out;
  if (p == end || *p != '"' || scanString(p, end, &out) != end) {
    return fail("invalid JSON string token");
  }
  return out;
}

}  // namespace lumaret::json

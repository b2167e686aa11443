// JSON writing by the project's conventions (see json.h). The library's own writer is not
// used for strings because it neither escapes "<", ">", "&", U+2028 and U+2029 nor repairs
// invalid UTF-8 the way the conventions require.
#include <string>

#include "core/json.h"
#include "core/text.h"

namespace lumaret::json {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Appends s as a quoted JSON string. Bytes below 0x80 go through the switch, which escapes them or
// copies them. A byte of 0x80 or above is taken as the start of a UTF-8 sequence and handed to
// decodeUtf8.
void writeString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHexDigits[c >> 4]);
            out.push_back(kHexDigits[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    int n = decodeUtf8(s.substr(i), cp);
    // A result of 0 means no valid sequence starts here. Skipping just one byte keeps the loop
    // moving and lets decoding resume at the next byte, so valid text after a bad byte survives.
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      // JSON allows both separators raw, but JavaScript before ES2019 ends a line at them inside a
      // string literal.
      if (cp == 0x2028) {
        out += "\\u2028";
      } else if (cp == 0x2029) {
        out += "\\u2029";
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
    }
  }
  out.push_back('"');
}

// Two spaces per level; in compact mode it adds nothing, so callers need not test for it.
void newline(std::string& out, bool indented, int depth) {
  if (!indented) return;
  out.push_back('\n');
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void writeValue(std::string& out, const Value& v, bool indented, int depth) {
  switch (v.type()) {
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Value::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    // Kept apart from the signed case because values above the int64 maximum would not fit there.
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case Value::value_t::number_float:
      out += v.dump();
      break;  // NaN and infinities: null
    case Value::value_t::string:
      writeString(out, v.get_ref<const std::string&>());
      break;
    case Value::value_t::array: {
      // Without this case, indented output would split an empty array over two lines.
      if (v.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const Value& item : v) {
        if (!first) out.push_back(',');
        first = false;
        newline(out, indented, depth + 1);
        writeValue(out, item, indented, depth + 1);
      }
      // Back at the container's own depth, so the bracket lines up with the line that opened it:
      // [1] at depth 0 gives "[", "  1" and "]" on three lines.
      newline(out, indented, depth);
      out.push_back(']');
      break;
    }
    case Value::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.get_ref<const Value::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        newline(out, indented, depth + 1);
        // Keys get the same escaping and UTF-8 repair as string values.
        writeString(out, key);
        out += indented ? ": " : ":";
        writeValue(out, item, indented, depth + 1);
      }
      newline(out, indented, depth);
      out.push_back('}');
      break;
    }
    default:
      out += "null";
      break;  // null, and kinds the text format does not have
  }
}

}  // namespace

// The result has no trailing newline, even when indented.
std::string encode(const Value& v, bool indented) {
  std::string out;
  writeValue(out, v, indented, 0);
  return out;
}

}  // namespace lumaret::json

// JSON reading and writing by the project's conventions.
//
// Reading is lenient: member names match without regard to case (ASCII letters, plus the two
// non-ASCII characters that fold onto ASCII letters: U+017F onto "s" and U+212A onto "k"),
// members a record does not name are ignored, and an absent member or a null leaves a field as
// it was. When several members match one field they are applied in document order, so the last
// non-null one wins. A value of the wrong JSON type, or a number that is not an integer or does
// not fit a signed 64-bit integer, is an error.
//
// Writing: members in record order (callers build ordered values), map keys sorted, an absent
// list as null, "<" ">" "&" U+2028 U+2029 escaped as \u003c \u003e \u0026 \u2028 \u2029, bytes
// that are not valid UTF-8 written as U+FFFD, non-ASCII text otherwise unescaped. Files are
// indented by two spaces without a final line feed; frames are compact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace lumaret::json {

using Value = nlohmann::ordered_json;

// The grammar, shared by every reader below: RFC 8259 JSON with white space limited to space,
// tab, CR and LF; strings must be well-formed UTF-8 with control characters escaped and
// surrogate escapes in proper pairs; a number whose value exceeds the double range (1e400) is
// refused; one UTF-8 byte-order mark in front of the text is skipped.

/// Deepest nesting of arrays and objects that parse turns into a tree. Trees are copied and
/// written recursively, so deeper texts are refused instead of risking the stack; nothing the
/// program reads legitimately comes near this. validate and scanObject have no such limit.
inline constexpr std::size_t kMaxParseDepth = 1000;
/// Error texts quoting input are cut to about this many bytes.
inline constexpr std::size_t kMaxErrorTextBytes = 300;

/// Parses `text` as exactly one JSON value with nothing but white space around it.
/// The error text is the reader's description of the fault. No exception escapes.
/// Members of an object keep document order, and repeated member names are all kept, so the
/// record readers below see every member in order.
Result<Value> parse(std::string_view text);

/// Well-formedness check of one complete JSON value (white space around it allowed) that
/// builds no tree and uses no recursion, so a 32 MiB text with deep nesting is fine: nesting is
/// tracked with one bit per level, and any depth is accepted. Linear time. On failure the error
/// text is the same description that parse gives.
Status validate(std::string_view text);

/// One top-level member seen by scanObject: its decoded name and the exact text of its value
/// as it stands in the input (white space around the value excluded, inside kept).
struct RawMember {
  std::string name;
  std::string_view raw;
};

/// Scans `text` as exactly one JSON value without building a tree. When the value is an object
/// its top-level members are reported in document order through `onMember`; for any other kind
/// of value `onMember` is never called. Returns the kind of the top-level value.
/// Accepts exactly what validate accepts, in linear time, without copying values (names are
/// decoded). Members are reported while scanning: when the text turns out malformed after some
/// members were reported, the result is still the error. An error returned by `onMember` stops
/// the scan and is returned unchanged.
enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
Result<Kind> scanObject(std::string_view text,
                        const std::function<Status(const RawMember&)>& onMember);

/// Decodes the raw text of one JSON string token (quotes included) into UTF-8; anything else
/// (white space around it included) is an error.
Result<std::string> decodeString(std::string_view raw);

/// Case-insensitive member-name comparison used by every record reader: ASCII letters without
/// regard to case, U+017F equal to "s" and U+212A equal to "k"; every other character, and every
/// byte that is not valid UTF-8, must be the same.
bool namesMatch(std::string_view jsonName, std::string_view fieldName);

// ---- Lenient record readers --------------------------------------------------------------------
// `obj` must be an object (anything else is an error). Each reader applies every matching
// member in document order: null leaves `out` as it is, a value of the wrong type is an error.

Status readString(const Value& obj, std::string_view name, std::string& out);
Status readInt64(const Value& obj, std::string_view name, std::int64_t& out);
Status readBool(const Value& obj, std::string_view name, bool& out);
/// Absent or null leaves `out` unchanged (callers start from std::nullopt: "no list").
/// A matching array replaces the list; a null element becomes an empty text.
Status readStringList(const Value& obj, std::string_view name,
                      std::optional<std::vector<std::string>>& out);
/// A matching object is merged into the map (later keys overwrite earlier ones); a null value
/// becomes an empty text.
Status readStringMap(const Value& obj, std::string_view name,
                     std::optional<std::map<std::string, std::string>>& out);

/// Top-level check for a record: an object yields true, null yields false (the record stays
/// fresh), anything else is a decoding error naming `record`.
Result<bool> expectObject(const Value& v, std::string_view record);

// ---- Writing -----------------------------------------------------------------------------------

/// Encodes with the writing conventions above; `indented` selects the file form (two spaces,
/// ": " after names, empty arrays and objects as [] and {}). Numbers that are not integers are
/// written in the shortest form that reads back the same; NaN and infinities as null.
std::string encode(const Value& v, bool indented);

/// A list field as written: absent (nullopt) becomes null, an empty list [].
Value stringList(const std::optional<std::vector<std::string>>& list);

}  // namespace lumaret::json

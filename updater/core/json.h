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

/// Parses `text` as exactly one JSON value with nothing but white space around it.
/// The error text is the reader's description of the fault. No exception escapes.
Result<Value> parse(std::string_view text);

/// Well-formedness check of one complete JSON value (white space around it allowed) that
/// builds no tree and uses no recursion, so a 32 MiB text with deep nesting is fine.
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
enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
Result<Kind> scanObject(std::string_view text,
                        const std::function<Status(const RawMember&)>& onMember);

/// Decodes the raw text of one JSON string token (quotes included) into UTF-8.
Result<std::string> decodeString(std::string_view raw);

/// Case-insensitive member-name comparison used by every record reader.
bool namesMatch(std::string_view jsonName, std::string_view fieldName);

// ---- Lenient record readers --------------------------------------------------------------------
// `obj` must be an object. Each reader applies every matching member in document order.

Status readString(const Value& obj, std::string_view name, std::string& out);
Status readInt64(const Value& obj, std::string_view name, std::int64_t& out);
Status readBool(const Value& obj, std::string_view name, bool& out);
/// Absent or null leaves `out` unchanged (callers start from std::nullopt: "no list").
Status readStringList(const Value& obj, std::string_view name,
                      std::optional<std::vector<std::string>>& out);
Status readStringMap(const Value& obj, std::string_view name,
                     std::optional<std::map<std::string, std::string>>& out);

/// Top-level check for a record: an object yields true, null yields false (the record stays
/// fresh), anything else is a decoding error naming `record`.
Result<bool> expectObject(const Value& v, std::string_view record);

// ---- Writing -----------------------------------------------------------------------------------

/// Encodes with the writing conventions above; `indented` selects the file form.
std::string encode(const Value& v, bool indented);

/// A list field as written: absent (nullopt) becomes null, an empty list [].
Value stringList(const std::optional<std::vector<std::string>>& list);

}  // namespace lumaret::json

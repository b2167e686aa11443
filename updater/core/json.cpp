// The JSON tree reader and the lenient record readers.
//
// The tree is built through the library's event interface rather than its own tree builder:
// that keeps repeated member names (the record readers apply every one in document order),
// appends members in constant time (the library's ordered object looks names up linearly on
// insertion) and enforces kMaxParseDepth. The library's parser itself is not recursive.
#include "core/json.h"

#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json_detail.h"
#include "core/text.h"

namespace lumaret::json {
namespace {

// The library's message without its "[json.exception.parse_error.101] " tag, cut to a size
// that fits a user-facing error (it may quote a whole token of the input).
std::string readerMessage(const std::exception& e) {
  std::string text = e.what();
  if (text.starts_with("[json.exception.")) {
    auto close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  if (text.size() > kMaxErrorTextBytes) {
    std::size_t cut = kMaxErrorTextBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "...";
  }
  return text;
}

// Event handler that builds the tree.
class TreeBuilder {
 public:
  explicit TreeBuilder(std::size_t maxDepth) : maxDepth_(maxDepth) {}

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool v) { return put(Value(v)); }
  bool number_integer(Value::number_integer_t v) { return put(Value(v)); }
  bool number_unsigned(Value::number_unsigned_t v) { return put(Value(v)); }
  bool number_float(Value::number_float_t v, const std::string&) { return put(Value(v)); }
  bool string(std::string& v) { return put(Value(std::move(v))); }
  bool binary(Value::binary_t&) { return false; }  // not produced by the text format
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool start_object(std::size_t) { return open(Value::object()); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = readerMessage(e);
    return false;
  }

  Value& root() { return root_; }
  const std::string& error() const { return error_; }
  bool tooDeep() const { return tooDeep_; }

 private:
  // Places a finished value and returns where it now lives. Pointers into a container stay
  // valid while its last element is open, because nothing is appended to it meanwhile.
  Value* place(Value&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value* top = stack_.back();
    if (top->is_array()) {
      auto& items = top->get_ref<Value::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    auto& members = top->get_ref<Value::object_t&>();
    members.emplace_back(std::move(key_), std::move(v));
    return &members.back().second;
  }
  bool put(Value&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Value&& container) {
    if (stack_.size() >= maxDepth_) {
      tooDeep_ = true;
      return false;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::size_t maxDepth_;
  Value root_;
  std::vector<Value*> stack_;
  std::string key_;
  std::string error_;
  bool tooDeep_ = false;
};

// Event handler that only notes the first fault.
class FaultFinder {
 public:
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Value::number_integer_t) { return true; }
  bool number_unsigned(Value::number_unsigned_t) { return true; }
  bool number_float(Value::number_float_t, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(Value::binary_t&) { return true; }
  bool key(std::string&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_object() { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = readerMessage(e);
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  std::string error_;
};

std::string typeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "boolean";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number " + v.dump();
    default:
      return "value";
  }
}

Failure wrongType(std::string_view name, std::string_view expected, const Value& v) {
  return fail(
      formatMessage("JSON member \"%s\": expected %s, found %s", {name, expected, typeName(v)}));
}

Status requireObject(const Value& obj, std::string_view name) {
  if (obj.is_object()) return ok();
  return fail(formatMessage("JSON member \"%s\": enclosing value is %s, not an object",
                            {name, typeName(obj)}));
}

// Calls `apply` for every member of `obj` whose name matches, in document order, skipping null.
template <class Apply>
Status forEachMatch(const Value& obj, std::string_view name, Apply apply) {
  if (auto s = requireObject(obj, name); !s) return s;
  for (const auto& [key, value] : obj.get_ref<const Value::object_t&>()) {
    if (value.is_null() || !namesMatch(key, name)) continue;
    if (auto s = apply(value); !s) return s;
  }
  return ok();
}

// One code point of a member name, or a byte that is not valid UTF-8 (kept apart by an offset
// above the Unicode range), with the folding that member-name matching uses.
char32_t nextFolded(std::string_view text, std::size_t& i) {
  char32_t cp = 0;
  int n = decodeUtf8(text.substr(i), cp);
  if (n == 0) {
    cp = 0x110000 + static_cast<unsigned char>(text[i]);
    n = 1;
  }
  i += n;
  if (cp >= 'A' && cp <= 'Z') return cp + ('a' - 'A');
  if (cp == 0x017F) return 's';  // LATIN SMALL LETTER LONG S
  if (cp == 0x212A) return 'k';  // KELVIN SIGN
  return cp;
}

// The library takes a NUL byte outside a string for the end of the input, so "1\0x" would pass
// as the value 1. No well-formed text holds a NUL byte outside a string (inside one it is a
// fault the library reports itself), so a text the library accepted is refused when it has one.
std::optional<std::string> nulFault(std::string_view text) {
  auto at = text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  return formatMessage(
      "parse error at byte %d: syntax error - unexpected NUL byte; expected end "
      "of input",
      {std::to_string(at + 1)});
}

}  // namespace

namespace detail {

std::string describeFault(std::string_view text) {
  FaultFinder finder;
  try {
    if (!Value::sax_parse(text.begin(), text.end(), &finder)) {
      if (!finder.error().empty()) return finder.error();
    } else if (auto nul = nulFault(text)) {
      return *nul;
    }
  } catch (const std::exception& e) {
    return readerMessage(e);
  }
  return "malformed JSON text";
}

}  // namespace detail

Result<Value> parse(std::string_view text) {
  try {
    TreeBuilder builder(kMaxParseDepth);
    if (!Value::sax_parse(text.begin(), text.end(), &builder)) {
      if (builder.tooDeep()) {
        return fail(
            formatMessage("JSON nesting deeper than %d levels", {std::to_string(kMaxParseDepth)}));
      }
      return fail(builder.error().empty() ? std::string("malformed JSON text") : builder.error());
    }
    if (auto nul = nulFault(text)) return fail(*nul);
    return std::move(builder.root());
  } catch (const std::exception& e) {
    return fail(readerMessage(e));
  }
}

bool namesMatch(std::string_view jsonName, std::string_view fieldName) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < jsonName.size() && j < fieldName.size()) {
    if (nextFolded(jsonName, i) != nextFolded(fieldName, j)) return false;
  }
  return i == jsonName.size() && j == fieldName.size();
}

Status readString(const Value& obj, std::string_view name, std::string& out) {
  return forEachMatch(obj, name, [&](const Value& v) -> Status {
    if (!v.is_string()) return wrongType(name, "a string", v);
    out = v.get_ref<const std::string&>();
    return ok();
  });
}

Status readInt64(const Value& obj, std::string_view name, std::int64_t& out) {
  return forEachMatch(obj, name, [&](const Value& v) -> Status {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return wrongType(name, "a signed 64-bit integer", v);
      }
      out = static_cast<std::int64_t>(u);
      return ok();
    }
    if (v.is_number_integer()) {
      out = v.get<std::int64_t>();
      return ok();
    }
    return wrongType(name, "a signed 64-bit integer", v);
  });
}

Status readBool(const Value& obj, std::string_view name, bool& out) {
  return forEachMatch(obj, name, [&](const Value& v) -> Status {
    if (!v.is_boolean()) return wrongType(name, "true or false", v);
    out = v.get<bool>();
    return ok();
  });
}

Status readStringList(const Value& obj, std::string_view name,
                      std::optional<std::vector<std::string>>& out) {
  return forEachMatch(obj, name, [&](const Value& v) -> Status {
    if (!v.is_array()) return wrongType(name, "an array of strings", v);
    std::vector<std::string> list;
    list.reserve(v.size());
    for (const Value& item : v) {
      if (item.is_null()) {
        list.emplace_back();
      } else if (item.is_string()) {
        list.push_back(item.get_ref<const std::string&>());
      } else {
        return wrongType(name, "an array of strings", item);
      }
    }
    out = std::move(list);
    return ok();
  });
}

Status readStringMap(const Value& obj, std::string_view name,
                     std::optional<std::map<std::string, std::string>>& out) {
  return forEachMatch(obj, name, [&](const Value& v) -> Status {
    if (!v.is_object()) return wrongType(name, "an object of strings", v);
    std::map<std::string, std::string> map = out.value_or(std::map<std::string, std::string>{});
    for (const auto& [key, item] : v.get_ref<const Value::object_t&>()) {
      if (item.is_null()) {
        map[key].clear();
      } else if (item.is_string()) {
        map[key] = item.get_ref<const std::string&>();
      } else {
        return wrongType(name, "an object of strings", item);
      }
    }
    out = std::move(map);
    return ok();
  });
}

Result<bool> expectObject(const Value& v, std::string_view record) {
  if (v.is_object()) return true;
  if (v.is_null()) return false;
  return fail(
      formatMessage("cannot read %s: expected a JSON object, found %s", {record, typeName(v)}));
}

Value stringList(const std::optional<std::vector<std::string>>& list) {
  if (!list) return Value(nullptr);
  Value array = Value::array();
  for (const std::string& item : *list) array.push_back(item);
  return array;
}

}  // namespace lumaret::json

// The JSON readers on arbitrary bytes. Besides memory errors it checks that they agree:
//   - validate, scanObject and parse accept the same texts (parse may only add its depth
//     limit) and describe a fault with the same text;
//   - scanObject reports exactly the top-level members of the tree, each raw text reading
//     back as that member's value;
//   - what encode writes reads back as the same tree, compact and indented;
//   - the lenient readers never fail on a value of the right kind.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace {

using lumaret::Status;
namespace json = lumaret::json;

// The do/while wrapper makes the check one statement, so it can follow an unbraced if, as in
// checkReaders. A failure prints the condition and aborts, which the fuzzer records as a crash for
// that input.
#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

// raw stays a view into the scanned text, so a Member must not outlive the fuzz input; the name is
// held as a copy.
struct Member {
  std::string name;
  std::string_view raw;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Built from the reader's own limit and compared as a whole, so a change to the reader's wording
// has to be made here too.
const std::string& depthMessage() {
  static const std::string text =
      "JSON nesting deeper than " + std::to_string(json::kMaxParseDepth) + " levels";
  return text;
}

json::Kind kindOf(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null:
      return json::Kind::kNull;
    case json::Value::value_t::boolean:
      return json::Kind::kBool;
    case json::Value::value_t::string:
      return json::Kind::kString;
    case json::Value::value_t::array:
      return json::Kind::kArray;
    case json::Value::value_t::object:
      return json::Kind::kObject;
    // Signed, unsigned and floating-point numbers are separate types in the tree but one kind to
    // the scanner.
    default:
      return json::Kind::kNumber;
  }
}

// Walks the tree and the scanner's list in step. This relies on the tree keeping text order and
// repeated names: {"a":1,"a":2} must give two entries on both sides.
void checkMembers(const json::Value& tree, const std::vector<Member>& members) {
  const auto& object = tree.get_ref<const json::Value::object_t&>();
  // Must come first: the loop below advances entry without testing for the end.
  FUZZ_CHECK(object.size() == members.size());
  auto entry = object.begin();
  for (const Member& m : members) {
    const auto& [key, expected] = *entry++;
    FUZZ_CHECK(key == m.name);
    FUZZ_CHECK(!m.raw.empty() && !isSpace(m.raw.front()) && !isSpace(m.raw.back()));
    auto value = json::parse(m.raw);
    FUZZ_CHECK(value);
    FUZZ_CHECK(*value == expected);
    if (value->is_string()) {
      auto decoded = json::decodeString(m.raw);
      FUZZ_CHECK(decoded && *decoded == value->get_ref<const std::string&>());
    }
    FUZZ_CHECK(json::namesMatch(m.name, m.name));
  }
}

// Each reader fails exactly when a matching non-null member has the wrong kind, and otherwise
// holds the last matching non-null value.
void checkReaders(const json::Value& tree) {
  const auto& object = tree.get_ref<const json::Value::object_t&>();
  for (const auto& [name, ignored] : object) {
    // Stays null when the matching members are all null. The three flags then stay true, so the
    // readers must succeed, and readString must leave its target alone.
    const json::Value* last = nullptr;
    bool allStrings = true;
    bool allBools = true;
    bool allIntegers = true;
    for (const auto& [key, value] : object) {
      if (value.is_null() || !json::namesMatch(key, name)) continue;
      last = &value;
      allStrings = allStrings && value.is_string();
      allBools = allBools && value.is_boolean();
      // An unsigned value counts only if it fits a signed one: 9223372036854775807 passes,
      // 9223372036854775808 must be refused, and so must 1.0, which the tree holds as floating
      // point.
      allIntegers =
          allIntegers && (value.is_number_integer() &&
                          (!value.is_number_unsigned() || value.get<std::uint64_t>() <= INT64_MAX));
    }
    // The marker shows whether readString wrote at all. With {"a":"x","a":null} the null is passed
    // over, so text must end as "x".
    std::string text = "unset";
    Status s = json::readString(tree, name, text);
    FUZZ_CHECK(s.has_value() == allStrings);
    if (s) FUZZ_CHECK(last == nullptr ? text == "unset" : text == last->get<std::string>());

    bool flag = false;
    Status b = json::readBool(tree, name, flag);
    FUZZ_CHECK(b.has_value() == allBools);
    if (b && last != nullptr) FUZZ_CHECK(flag == last->get<bool>());

    std::int64_t number = -1;
    Status n = json::readInt64(tree, name, number);
    FUZZ_CHECK(n.has_value() == allIntegers);
    if (n && last != nullptr) FUZZ_CHECK(number == last->get<std::int64_t>());

    // These two are run only for the faults they may hit on the way; their results are not
    // compared with anything.
    std::optional<std::vector<std::string>> list;
    std::optional<std::map<std::string, std::string>> map;
    (void)json::readStringList(tree, name, list);
    (void)json::readStringMap(tree, name, map);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  Status valid = json::validate(text);
  auto parsed = json::parse(text);
  std::vector<Member> members;
  auto scanned = json::scanObject(text, [&members](const json::RawMember& m) -> Status {
    members.push_back({m.name, m.raw});
    return lumaret::ok();
  });

  FUZZ_CHECK(valid.has_value() == scanned.has_value());
  if (!valid) {
    FUZZ_CHECK(!parsed);
    FUZZ_CHECK(scanned.error().message() == valid.error().message());
    // parse may meet its depth limit before the fault the others report: 1001 opening brackets
    // with no closing one are ill-formed to validate but already too deep for parse.
    FUZZ_CHECK(parsed.error().message() == valid.error().message() ||
               parsed.error().message() == depthMessage());
    return 0;
  }
  // The text is well-formed here, so depth is the one permitted refusal, and without a tree
  // nothing further can be compared.
  if (!parsed) {
    FUZZ_CHECK(parsed.error().message() == depthMessage());
    return 0;
  }

  FUZZ_CHECK(*scanned == kindOf(*parsed));
  if (parsed->is_object()) {
    checkMembers(*parsed, members);
    checkReaders(*parsed);
  } else {
    FUZZ_CHECK(members.empty());
  }

  // Trees are compared, not texts, because the input's white space and number spelling need not
  // survive encoding.
  for (bool indented : {false, true}) {
    std::string written = json::encode(*parsed, indented);
    auto back = json::parse(written);
    FUZZ_CHECK(back);
    FUZZ_CHECK(*back == *parsed);
    FUZZ_CHECK(json::validate(written));
  }
  return 0;
}

// The JSON grammar as the tree reader, the validity check and the member scanner apply it.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace lumaret::json {
namespace {

// Concatenation by appending: GCC 12 warns falsely (-Wrestrict) about "literal" + std::string.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

// The text is a std::string rather than a C string because some cases hold NUL bytes, which must
// reach the readers as part of the input.
struct GrammarCase {
  std::string text;
  bool wellFormed;
};

// Each case is checked against all three readers: they must agree.
std::vector<GrammarCase> grammarCases() {
  // Cases with a NUL give their length explicitly, or the literal would end at that byte. The
  // magnitude cases sit on the edge of the double range: 1.7976931348623158e308 still rounds to
  // the largest finite value, while the integer 17976931348623159 followed by 292 zeros, about
  // 1.7976931348623159e308, rounds past it. The value decides, not the exponent as written:
  // 0.000001e314 is 1e308, and "0." with 400 zeros and then 1e400 is only 0.1.
  return {
      // values and white space
      {"null", true},
      {" \t\r\n true \n", true},
      {"false", true},
      {"\"\"", true},
      {"[]", true},
      {"{}", true},
      {"[1, [2, {\"a\": []}], {}]", true},
      {"{\"a\":1,\"a\":2}", true},
      {"", false},
      {"   ", false},
      {"nul", false},
      {"True", false},
      {"\fnull", false},
      {"\vnull", false},
      {"null null", false},
      {"{} {}", false},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"{\"a\" 1}", false},
      {"{a:1}", false},
      {"{'a':1}", false},
      {"[1 2]", false},
      {"[", false},
      {"]", false},
      {"{\"a\":1", false},
      {"/* c */ 1", false},
      {std::string("1\0", 2), false},
      {std::string("{\"a\":1}\0", 8), false},
      {std::string("\0", 1), false},
      {std::string("[1,\0]", 5), false},
      // byte-order mark: one in front is skipped, anything else is not
      {"\xEF\xBB\xBF{}", true},
      {"\xEF\xBB\xBF \"x\"", true},
      {"\xEF\xBB{}", false},
      {" \xEF\xBB\xBF{}", false},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", false},
      {"\xEF\xBB\xBF", false},
      // numbers
      {"0", true},
      {"-0", true},
      {"12.5e-3", true},
      {"1E+2", true},
      {"-1.0e0", true},
      {"01", false},
      {"-01", false},
      {"+1", false},
      {".5", false},
      {"1.", false},
      {"1.e2", false},
      {"1e", false},
      {"1e+", false},
      {"-", false},
      {"0x10", false},
      {"NaN", false},
      {"Infinity", false},
      {"1_000", false},
      {"18446744073709551616", true},
      {"-9223372036854775809", true},
      // magnitude: finite doubles only; underflow to zero is fine
      {"1e308", true},
      {"1.7976931348623157e308", true},
      {"1.7976931348623158e308", true},
      {"1.8e308", false},
      {"1e309", false},
      {"1e400", false},
      {"-1e400", false},
      {"0.000001e314", true},
      {"0e999999999999999999999", true},
      {"1e-400", true},
      {"1e-99999999999999999999999", true},
      {"0.0e400", true},
      {std::string(308, '9'), true},
      {cat({"1", std::string(308, '0')}), true},
      {cat({"1", std::string(309, '0')}), false},
      {cat({"0.", std::string(400, '0'), "1e400"}), true},
      {cat({"17976931348623157", std::string(292, '0')}), true},
      {cat({"17976931348623159", std::string(292, '0')}), false},
      // strings: escapes
      {"\"\\\" \\\\ \\/ \\b \\f \\n \\r \\t\"", true},
      {"\"\\u00e9\\u00E9\"", true},
      {"\"\\ud83d\\ude00\"", true},
      {"\"\\u0000\"", true},
      {"\"\\a\"", false},
      {"\"\\x41\"", false},
      {"\"\\u12\"", false},
      {"\"\\u12g4\"", false},
      {"\"\\ud83d\"", false},
      {"\"\\ude00\"", false},
      {"\"\\ud83d\\u0041\"", false},
      {"\"\\ud83dx\"", false},
      {"\"\\", false},
      {"\"abc", false},
      // strings: raw characters
      {"\"\x7F\"", true},
      {"\"\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80\"", true},
      {"\"\t\"", false},
      {"\"\n\"", false},
      {std::string("\"\0\"", 3), false},
      {"\"\xC3\"", false},
      {"\"\xC0\x80\"", false},
      {"\"\xE0\x80\xAF\"", false},
      {"\"\xED\xA0\x80\"", false},
      {"\"\xF4\x90\x80\x80\"", false},
      {"\"\xFF\"", false},
      {"\"\x80\"", false},
      {"\"\xE4\xB8\"", false},
      // names follow the string rules
      {"{\"\\u0061\":1}", true},
      {"{\"\xFF\":1}", false},
      {"{\"a\"\n:\n1\n}", true},
  };
}

TEST(JsonGrammar, ParseValidateAndScanAgree) {
  for (const GrammarCase& c : grammarCases()) {
    // Cut to 60 bytes because some of the number cases run to hundreds of digits.
    SCOPED_TRACE(testing::Message() << "text: " << c.text.substr(0, 60));
    auto parsed = parse(c.text);
    auto valid = validate(c.text);
    // The callback accepts whatever it is given, so a failed scan can only come from the grammar.
    auto scanned = scanObject(c.text, [](const RawMember&) { return ok(); });
    EXPECT_EQ(parsed.has_value(), c.wellFormed);
    EXPECT_EQ(valid.has_value(), c.wellFormed);
    EXPECT_EQ(scanned.has_value(), c.wellFormed);
    if (!c.wellFormed) {
      // The description is the reader's, the same from every entry point.
      ASSERT_FALSE(parsed);
      // An unexpected success ends the test here, since the lines below ask for the error.
      ASSERT_FALSE(valid);
      EXPECT_FALSE(parsed.error().message().empty());
      // The JSON library starts its exception texts with this tag, which must not reach the
      // caller.
      EXPECT_EQ(parsed.error().message().find("[json.exception"), std::string::npos);
      EXPECT_EQ(valid.error().message(), parsed.error().message());
      EXPECT_EQ(scanned.error().message(), parsed.error().message());
    }
  }
}

// The scanner reads long plain runs eight bytes at a time: a byte that needs a look must be
// caught wherever it falls relative to those words, and plain bytes on either side of it kept.
TEST(JsonGrammar, EveryStringByteIsSeenWhereverItFallsInALongRun) {
  // bytes go into the JSON text as they stand, and decoded is what they must read back as. decoded
  // is not looked at when wellFormed is false.
  struct Special {
    std::string bytes;
    bool wellFormed;
    std::string decoded;
  };
  // The cases fail for different reasons: "\xC3" lacks its continuation byte, since a plain 'b' or
  // the closing quote follows it, and the bare quote ends the string early, leaving stray text
  // behind it. The space is the control case, an ordinary byte that must pass.
  const Special specials[] = {
      {"\x01", false, ""},
      {"\x1F", false, ""},
      {"\x7F", true, "\x7F"},
      {"\\n", true, "\n"},
      {"\\\"", true, "\""},
      {"\\u4e2d", true, "\xE4\xB8\xAD"},
      {"\xC3\xA9", true, "\xC3\xA9"},
      {"\xFF", false, ""},
      {"\xC3", false, ""},
      {"\x80", false, ""},
      {" ", true, " "},
      {"\"", false, ""},
  };
  for (const Special& special : specials) {
    // Twenty successive positions put the special bytes at each of the eight offsets within a word
    // at least twice, so both the first word and a later one are tried.
    for (std::size_t before = 0; before < 20; ++before) {
      // The plain bytes always add up to 19, so moving the special bytes does not change the
      // length of the text.
      const std::size_t after = 19 - before;
      const std::string inner = std::string(before, 'a') + special.bytes + std::string(after, 'b');
      const std::string text = "\"" + inner + "\"";
      SCOPED_TRACE(testing::Message() << "special " << testing::PrintToString(special.bytes)
                                      << " after " << before << " plain bytes");
      EXPECT_EQ(validate(text).has_value(), special.wellFormed);
      EXPECT_EQ(parse(text).has_value(), special.wellFormed);
      auto decoded = decodeString(text);
      ASSERT_EQ(decoded.has_value(), special.wellFormed);
      if (decoded) {
        // The two sides use different letters, so a plain byte lost or copied from the wrong side
        // shows up in the comparison.
        EXPECT_EQ(*decoded, std::string(before, 'a') + special.decoded + std::string(after, 'b'));
      }
    }
  }
}

TEST(JsonGrammar, ErrorTextsDescribeTheFault) {
  EXPECT_EQ(parse("1e400").error().message(), "number overflow parsing '1e400'");
  EXPECT_EQ(parse("{} x").error().message(),
            "parse error at line 1, column 4: syntax error while parsing value - invalid "
            "literal; last read: '{} x'; expected end of input");
  // The library alone would stop at a NUL byte and accept what came before it.
  EXPECT_EQ(parse(std::string("{}\0x", 4)).error().message(),
            "parse error at byte 3: syntax error - unexpected NUL byte; expected end of input");
  // A long bad token is quoted only in part.
  std::string longToken = cat({"\"", std::string(5000, 'a'), "\t\""});
  // The raw tab makes the token invalid only after 5000 plain bytes. The limit is on the whole
  // message, which may exceed kMaxErrorTextBytes by at most three bytes.
  EXPECT_LE(parse(longToken).error().message().size(), kMaxErrorTextBytes + 3);
}

TEST(JsonParse, KeepsMemberOrderAndRepeatedNames) {
  auto v =
      parse(R"({"z":1,"a":{"y":true,"b":null},"z":"again","A":[1,-2,3.5,18446744073709551615]})");
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->is_object());
  std::vector<std::string> names;
  for (const auto& [key, value] : v->get_ref<const Value::object_t&>()) names.push_back(key);
  EXPECT_EQ(names, (std::vector<std::string>{"z", "a", "z", "A"}));
  // The input is already compact, so encoding must give it back byte for byte.
  // 18446744073709551615 is the largest unsigned 64-bit value and would lose digits if it were
  // held as a double.
  EXPECT_EQ(encode(*v, false),
            R"({"z":1,"a":{"y":true,"b":null},"z":"again","A":[1,-2,3.5,18446744073709551615]})");
}

TEST(JsonParse, DepthLimit) {
  // Builds arrays nested to exactly the given depth: nested(3) is "[[[]]]".
  auto nested = [](std::size_t depth) {
    return cat({std::string(depth, '['), std::string(depth, ']')});
  };
  EXPECT_TRUE(parse(nested(kMaxParseDepth)));
  auto deep = parse(nested(kMaxParseDepth + 1));
  ASSERT_FALSE(deep);
  // The number is written out, so changing kMaxParseDepth means changing this text as well.
  EXPECT_EQ(deep.error().message(), "JSON nesting deeper than 1000 levels");
  // Objects count as levels too; the check does not depend on how the text ends.
  std::string objects;
  // The <= is meant: it opens kMaxParseDepth + 1 objects, one level more than is allowed.
  for (std::size_t i = 0; i <= kMaxParseDepth; ++i) objects += "{\"a\":";
  EXPECT_FALSE(parse(objects + "1"));
}

// A 32 MiB body of a million nested arrays: no recursion anywhere on the way.
TEST(JsonValidate, HugeDeepNestingNeedsNoStack) {
  constexpr std::size_t kDepth = 1000000;
  constexpr std::size_t kSize = 32 * 1024 * 1024;
  std::string text = "{\"action\":\"update\",\"backup\":";
  const std::size_t prefix = text.size();
  text.append(kDepth, '[');
  // Pads the middle so that the body comes to exactly kSize. The prefix is 28 bytes, the brackets
  // take 2 * kDepth, and the last 1 is kept for the closing brace, which leaves 31554403 spaces.
  text.append(kSize - prefix - 2 * kDepth - 1, ' ');
  text.append(kDepth, ']');
  text.push_back('}');
  ASSERT_EQ(text.size(), kSize);

  EXPECT_TRUE(validate(text));
  std::string_view backup;
  // The view taken in the callback is used after the scan has returned, which works because text
  // is still alive and unchanged.
  auto kind = scanObject(text, [&](const RawMember& m) {
    if (m.name == "backup") backup = m.raw;
    return ok();
  });
  ASSERT_TRUE(kind);
  EXPECT_EQ(*kind, Kind::kObject);
  // The raw value runs from the first bracket to the last with the padding between them; only the
  // prefix and the final brace lie outside it.
  EXPECT_EQ(backup.size(), kSize - prefix - 1);
  EXPECT_EQ(backup.data(), text.data() + prefix);  // a view into the body, not a copy

  EXPECT_FALSE(parse(text));  // refused by the depth limit, without crashing

  // Malformed deep nesting is described without recursion too.
  std::string unbalanced = cat({std::string(kDepth, '['), std::string(kDepth - 1, ']')});
  // One closing bracket is missing, so the fault shows only at the very end, with one array still
  // open.
  auto fault = validate(unbalanced);
  ASSERT_FALSE(fault);
  EXPECT_NE(fault.error().message().find("unexpected end of input"), std::string::npos);
}

// Holds copies of both parts, so a list stays usable after the scanned text is gone, and compares
// by value so that whole lists can be checked at once.
struct Member {
  std::string name;
  std::string raw;
  bool operator==(const Member&) const = default;
};

// For well-formed texts only, since a failed scan is reported as a test failure. The result is
// handed to kindOut before that check, so the caller gets it either way.
std::vector<Member> members(std::string_view text, Result<Kind>* kindOut = nullptr) {
  std::vector<Member> seen;
  auto kind = scanObject(text, [&](const RawMember& m) {
    seen.push_back({m.name, std::string(m.raw)});
    return ok();
  });
  if (kindOut != nullptr) *kindOut = kind;
  EXPECT_TRUE(kind) << text;
  return seen;
}

TEST(JsonScanObject, ReportsExactRawValues) {
  std::string text =
      "\xEF\xBB\xBF {\n \"action\" :\t\"st\\u0061tus\" ,\"Backup\":{ \"k\" : [1, 2,\n 3] ,\"s\":"
      "\"}\"},\"\\u0061ction\":null,\"n\":-1.5e3,\"e\":[],\"o\":{}, \"t\" : true }\n";
  EXPECT_EQ(members(text), (std::vector<Member>{
                               {"action", "\"st\\u0061tus\""},
                               {"Backup", "{ \"k\" : [1, 2,\n 3] ,\"s\":\"}\"}"},
                               {"action", "null"},
                               {"n", "-1.5e3"},
                               {"e", "[]"},
                               {"o", "{}"},
                               {"t", "true"},
                           }));
}

TEST(JsonScanObject, OtherKindsReportNoMembers) {
  // The string and array cases contain something that looks like an object, whose members must not
  // be reported because they are not at the top level.
  struct Case {
    std::string text;
    Kind kind;
  } cases[] = {{"null", Kind::kNull},         {" true", Kind::kBool},
               {"-3", Kind::kNumber},         {"\"{\\\"a\\\":1}\"", Kind::kString},
               {"[{\"a\":1}]", Kind::kArray}, {"{}", Kind::kObject}};
  for (const Case& c : cases) {
    // The starting value is only a placeholder that members overwrites.
    Result<Kind> kind = Kind::kNull;
    EXPECT_TRUE(members(c.text, &kind).empty()) << c.text;
    ASSERT_TRUE(kind);
    EXPECT_EQ(*kind, c.kind) << c.text;
  }
}

TEST(JsonScanObject, CallbackErrorStopsTheScan) {
  int calls = 0;
  auto kind = scanObject(R"({"a":1,"b":2,"c":3})", [&](const RawMember& m) -> Status {
    ++calls;
    if (m.name == "b") return fail("stop at b");
    return ok();
  });
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().message(), "stop at b");
  // The member named c is not reported: the error at b ends the scan, and its text comes back
  // unchanged as the result of scanObject.
  EXPECT_EQ(calls, 2);
}

TEST(JsonScanObject, MalformedTailFailsAfterMembersWereSeen) {
  int calls = 0;
  // Members are handed over while the scan is still running, before the rest of the text has been
  // checked. A caller must therefore not act on them until scanObject has returned success.
  auto kind = scanObject(R"({"action":"check"} {"action":"update"})", [&](const RawMember&) {
    ++calls;
    return ok();
  });
  EXPECT_FALSE(kind);
  // The second object lies after the end of the value, so its member is not reported.
  EXPECT_EQ(calls, 1);
}

TEST(JsonDecodeString, Tokens) {
  EXPECT_EQ(*decodeString(R"("")"), "");
  EXPECT_EQ(*decodeString(R"("a\"b\\c\/d\b\f\n\r\t")"), "a\"b\\c/d\b\f\n\r\t");
  // The expected length is 2 + 3 + 4 + 1 + 1 = 11 bytes: the surrogate pair becomes one four-byte
  // character, and the explicit count keeps the NUL and the x after it.
  EXPECT_EQ(*decodeString(R"("\u00e9\u4E2D\ud83d\ude00\u0000x")"),
            std::string("\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\0x", 11));
  EXPECT_EQ(*decodeString("\"\xE4\xB8\xAD\""), "\xE4\xB8\xAD");
  // The argument must be exactly one string token, quotes included, so even a space before or
  // after it is refused. A single quote character fails too, as it cannot both open and close the
  // string.
  for (std::string_view bad : {"", "\"", "abc", "\"abc", " \"a\"", "\"a\" ", "\"a\"b\"",
                               "\"\\ud83d\"", "\"\xFF\"", "\"\t\"", "null"}) {
    EXPECT_FALSE(decodeString(bad)) << bad;
  }
}

}  // namespace
}  // namespace lumaret::json

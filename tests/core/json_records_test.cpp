// Lenient record reading and the writing conventions.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace lumaret::json {
namespace {

// Parses text that the test expects to be valid JSON. A failure is recorded with the text but does
// not end the test, and the default Value returned then keeps callers from dereferencing an empty
// result.
Value parsed(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// The first column is the name as the document spells it, the second the field being asked for.
// Several literals are split after an escape because a hex escape takes in every hex digit that
// follows: "\xBF" joined to "chema" would read the "c" as part of the escape.
TEST(JsonNames, MatchIgnoringCaseWithTheTwoFoldingExtras) {
  struct Case {
    std::string_view json;
    std::string_view field;
    bool match;
  } cases[] = {
      {"action", "action", true},
      {"ACTION", "action", true},
      {"aCtIoN", "action", true},
      {"\xC5\xBF"
       "chema",
       "schema", true},  // U+017F LATIN SMALL LETTER LONG S
      {"\xE2\x84\xAA"
       "ey",
       "key", true},  // U+212A KELVIN SIGN
      {"\xE2\x84\xAA"
       "EY",
       "key", true},
      {"\xC4\xB0"
       "d",
       "id", false},  // U+0130 does not fold onto "i"
      {"\xC4\xB1"
       "d",
       "id", false},  // U+0131 neither
      {"\xEF\xBD\x81"
       "ction",
       "action", false},  // full-width letter
      {"actions", "action", false},
      {"actio", "action", false},
      {"", "", true},
      {"", "a", false},
      {"a\xFF", "A\xFF", true},  // an invalid byte matches only itself
      {"a\xFF", "a\xFE", false},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9T\xC3\xA9", true},
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", false},  // only ASCII letters fold
      {"host_permissions", "HOST_PERMISSIONS", true},
      {"host-permissions", "host_permissions", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(namesMatch(c.json, c.field), c.match) << c.json << " / " << c.field;
  }
}

// Only a number written as a plain integer within the 64-bit signed range is accepted, so 12.0 and
// 1e2 fail although their values are whole. The limits are tried on both sides:
// 9223372036854775807 reads, 9223372036854775808 is an error.
TEST(JsonRead, IntegerRules) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> result;  // nullopt: error
  } cases[] = {
      {R"({"revision":12})", 12},
      {R"({"revision":-7})", -7},
      {R"({"Revision":0})", 0},
      {R"({"revision":9223372036854775807})", std::numeric_limits<std::int64_t>::max()},
      {R"({"revision":-9223372036854775808})", std::numeric_limits<std::int64_t>::min()},
      {R"({"revision":null})", 99},  // unchanged
      {R"({})", 99},
      {R"({"other":"x","revisions":1})", 99},
      {R"({"revision":1,"REVISION":2})", 2},  // every match, in document order
      {R"({"revision":1,"revision":null})", 1},
      {R"({"revision":12.0})", std::nullopt},
      {R"({"revision":1e2})", std::nullopt},
      {R"({"revision":12.5})", std::nullopt},
      {R"({"revision":"12"})", std::nullopt},
      {R"({"revision":true})", std::nullopt},
      {R"({"revision":[1]})", std::nullopt},
      {R"({"revision":9223372036854775808})", std::nullopt},
      {R"({"revision":-9223372036854775809})", std::nullopt},
      {R"({"revision":18446744073709551616})", std::nullopt},
      {R"({"revision":"x","revision":5})", std::nullopt},  // an error stops the record
  };
  for (const Case& c : cases) {
    // Each row starts again from 99, so an expected 99 means the reader succeeded without writing.
    // With {"revision":1,"revision":null} the value goes from 99 to 1 and the null leaves it
    // there.
    std::int64_t out = 99;
    Status s = readInt64(parsed(c.text), "revision", out);
    EXPECT_EQ(s.has_value(), c.result.has_value()) << c.text;
    if (c.result) {
      EXPECT_EQ(out, *c.result) << c.text;
    } else {
      EXPECT_NE(s.error().message().find("revision"), std::string::npos) << c.text;
    }
  }
}

// The same text and flag pass through successive calls, so the order of the checks matters: a null
// is shown to change nothing because the value from the previous read is still there.
TEST(JsonRead, StringAndBool) {
  std::string text = "keep";
  EXPECT_TRUE(readString(parsed(R"({"ACTION":"check","extra":1})"), "action", text));
  EXPECT_EQ(text, "check");
  EXPECT_TRUE(readString(parsed(R"({"action":null})"), "action", text));
  EXPECT_EQ(text, "check");
  // Traced: "a" is stored, the null under "Action" is skipped, then "b" overwrites, which shows
  // that a null does not end the search for later matches.
  EXPECT_TRUE(readString(parsed(R"({"action":"a","Action":null,"action":"b"})"), "action", text));
  EXPECT_EQ(text, "b");
  EXPECT_FALSE(readString(parsed(R"({"action":1})"), "action", text));
  EXPECT_FALSE(readString(parsed(R"({"action":{}})"), "action", text));

  bool flag = false;
  EXPECT_TRUE(readBool(parsed(R"({"existed":true})"), "existed", flag));
  EXPECT_TRUE(flag);
  EXPECT_TRUE(readBool(parsed(R"({"Existed":null})"), "existed", flag));
  EXPECT_TRUE(flag);
  EXPECT_FALSE(readBool(parsed(R"({"existed":1})"), "existed", flag));
  EXPECT_FALSE(readBool(parsed(R"({"existed":"true"})"), "existed", flag));

  // The readers work on objects only.
  for (const char* notObject : {"[]", "null", "\"x\"", "1"}) {
    // Null is refused here as well, although expectObject accepts it; a caller that allows null
    // has to sort it out before using the readers.
    EXPECT_FALSE(readString(parsed(notObject), "action", text)) << notObject;
  }
}

// The optional keeps two cases apart: no list given (nullopt) and a list given with no elements.
// Null leaves the initial nullopt in place, while [] sets an empty vector.
TEST(JsonRead, StringLists) {
  using List = std::optional<std::vector<std::string>>;
  List list;
  EXPECT_TRUE(readStringList(parsed(R"({"notes":null})"), "notes", list));
  EXPECT_FALSE(list);
  EXPECT_TRUE(readStringList(parsed(R"({"notes":[]})"), "notes", list));
  EXPECT_EQ(list, List(std::vector<std::string>{}));
  // A null element is not dropped; it becomes an empty string, so the later elements keep their
  // positions.
  EXPECT_TRUE(readStringList(parsed(R"({"notes":["a",null,""]})"), "notes", list));
  EXPECT_EQ(list, List({"a", "", ""}));
  EXPECT_TRUE(readStringList(parsed(R"({"notes":["x"],"NOTES":["y","z"]})"), "notes", list));
  EXPECT_EQ(list, List({"y", "z"}));  // a later list replaces an earlier one
  // The valid "a" ahead of the bad element must not reach the output, so a list can be stored only
  // once all its elements have been checked.
  EXPECT_FALSE(readStringList(parsed(R"({"notes":["a",1]})"), "notes", list));
  EXPECT_FALSE(readStringList(parsed(R"({"notes":"a"})"), "notes", list));
  EXPECT_EQ(list, List({"y", "z"}));  // untouched by the failed reads
}

TEST(JsonRead, StringMaps) {
  using Map = std::optional<std::map<std::string, std::string>>;
  Map map;
  EXPECT_TRUE(readStringMap(parsed(R"({"roots":null})"), "roots", map));
  EXPECT_FALSE(map);
  EXPECT_TRUE(readStringMap(parsed(R"({"roots":{}})"), "roots", map));
  EXPECT_EQ(map, Map(std::map<std::string, std::string>{}));
  // Maps merge across matching names, where lists replace. Traced: b=1, a=2 and b=3 leave {a:2,
  // b:3}; "Roots" then adds c=4, and its null sets a to an empty string instead of removing the
  // key.
  EXPECT_TRUE(readStringMap(
      parsed(R"({"roots":{"b":"1","a":"2","b":"3"},"Roots":{"c":"4","a":null}})"), "roots", map));
  EXPECT_EQ(map, Map({{"a", ""}, {"b", "3"}, {"c", "4"}}));
  EXPECT_FALSE(readStringMap(parsed(R"({"roots":{"a":1}})"), "roots", map));
  EXPECT_FALSE(readStringMap(parsed(R"({"roots":["a"]})"), "roots", map));
}

// The result has two layers: an error for a value of the wrong kind, and otherwise a bool telling
// an object (true) from null (false). Testing the result without dereferencing it would treat null
// as an object.
TEST(JsonRead, ExpectObject) {
  EXPECT_TRUE(*expectObject(parsed("{}"), "Request"));
  EXPECT_FALSE(*expectObject(parsed("null"), "Request"));
  for (const char* text : {"[]", "\"a\"", "1", "true"}) {
    auto r = expectObject(parsed(text), "Request");
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().message().find("Request"), std::string::npos);
  }
}

// Members are written in the order they were added, not sorted by name, and both expected texts
// depend on that. stringList turns an empty vector into [] and nullopt into null, mirroring what
// readStringList tells apart.
TEST(JsonWrite, CompactAndIndented) {
  Value v = Value::object();
  v["state"] = "restart-required";
  v["release"] = Value::object();
  v["release"]["schema"] = 1;
  v["release"]["notes"] = stringList(std::vector<std::string>{"a", "b"});
  v["empty"] = stringList(std::vector<std::string>{});
  v["absent"] = stringList(std::nullopt);
  v["obj"] = Value::object();
  v["neg"] = -5;
  // This exceeds the signed 64-bit maximum, so it comes out right only if the value keeps its
  // unsigned type up to the writer.
  v["big"] = std::numeric_limits<std::uint64_t>::max();
  v["flag"] = false;
  EXPECT_EQ(encode(v, false),
            R"({"state":"restart-required","release":{"schema":1,"notes":["a","b"]},)"
            R"("empty":[],"absent":null,"obj":{},"neg":-5,"big":18446744073709551615,)"
            R"("flag":false})");
  // Indenting uses two spaces per level and one space after the colon. Empty arrays and objects
  // stay on one line, and no newline follows the last brace.
  EXPECT_EQ(encode(v, true),
            "{\n"
            "  \"state\": \"restart-required\",\n"
            "  \"release\": {\n"
            "    \"schema\": 1,\n"
            "    \"notes\": [\n"
            "      \"a\",\n"
            "      \"b\"\n"
            "    ]\n"
            "  },\n"
            "  \"empty\": [],\n"
            "  \"absent\": null,\n"
            "  \"obj\": {},\n"
            "  \"neg\": -5,\n"
            "  \"big\": 18446744073709551615,\n"
            "  \"flag\": false\n"
            "}");
  EXPECT_EQ(encode(Value("x"), true), "\"x\"");
  EXPECT_EQ(encode(Value::array(), true), "[]");
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"C:\\Users\\x", R"("C:\\Users\\x")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\xE5\x8D\xA2\xE7\x8E\x9B\xE7\x91\x9E \xF0\x9F\x98\x80 \xC3\xA9",
       "\"\xE5\x8D\xA2\xE7\x8E\x9B\xE7\x91\x9E \xF0\x9F\x98\x80 \xC3\xA9\""},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\b\f\n\r\t/", R"("\b\f\n\r\t/")"},
      // Invalid UTF-8: one U+FFFD per byte that does not start a well-formed sequence.
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xE4\xB8", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode(Value(c.in), false), c.out) << c.in;
    // Names are written by the same rules.
    Value obj = Value::object();
    // The raw input serves as the member name, invalid bytes included; replacement happens on
    // writing, so the expected text can reuse c.out.
    obj[c.in] = 1;
    EXPECT_EQ(encode(obj, false), "{" + c.out + ":1}");
  }
}

// Values are compared, not texts, since the writer may spell the same string or number differently
// from the source. Both layouts must parse back to an equal value.
TEST(JsonWrite, ReadsBackTheSameValue) {
  const char* texts[] = {
      R"({"a":[1,2.5,-3,true,null,"\u003c\u2028\n"],"b":{"c":{}},"d":[]})",
      R"(["\ud83d\ude00","\u00e9",1e300,-0.125])",
  };
  for (const char* text : texts) {
    Value v = parsed(text);
    for (bool indented : {false, true}) {
      std::string written = encode(v, indented);
      EXPECT_EQ(parsed(written), v) << written;
      EXPECT_NE(written.back(), '\n');
    }
  }
}

}  // namespace
}  // namespace lumaret::json

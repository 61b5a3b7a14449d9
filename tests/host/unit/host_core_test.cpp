// The host's core on its own: strict JSON with its depth limit, query
// value decoding, the one-line JSON writer, and the one number reader. It
// links the core room alone.
#include <json/json.h>

#include <string>

#include "harness/harness.h"
#include "host/core/json_text.h"
#include "host/core/number_text.h"

namespace {

using webapi_host::JsonParse;

// Checks the JSON and number helpers against tables of inputs with exact expected results. Nested
// builds the deep texts that probe the parser's depth limit and the query decoder's refusal. The
// query test decodes a text and writes the value back with WriteJsonLine, so a failing row there
// can come from either half. The writer has its own test, which compares it with the JSON
// library's output for the same values.
std::string Nested(unsigned depth, char open, char close, const std::string& inner) {
  std::string s;
  // An object level needs a key to hold the next level as its value: Nested(2, '{', '}', "1")
  // gives {"a":{"a":1}}, while arrays just repeat the bracket.
  for (unsigned i = 0; i < depth; ++i) s += open == '{' ? "{\"a\":" : std::string(1, open);
  s += inner;
  for (unsigned i = 0; i < depth; ++i) s += close;
  return s;
}

class HostJsonTest : public vorn_test::IsolatedTest {};

TEST_F(HostJsonTest, DepthLimitIsExactForArraysAndObjects) {
  // Taken from the constant so that the checks follow the limit if it changes: max levels pass,
  // max + 1 do not, and the innermost 1 adds no level.
  const unsigned max = webapi_host::kMaxJsonDepth;
  Json::Value v;
  EXPECT_EQ(JsonParse::kOk, webapi_host::ParseJson(Nested(max, '[', ']', "1"), &v));
  EXPECT_EQ(JsonParse::kOk, webapi_host::ParseJson(Nested(max, '{', '}', "1"), &v));
  EXPECT_EQ(JsonParse::kTooDeep, webapi_host::ParseJson(Nested(max + 1, '[', ']', "1"), &v));
  EXPECT_EQ(JsonParse::kTooDeep, webapi_host::ParseJson(Nested(max + 1, '{', '}', "1"), &v));
  // Far deeper than any recursion could take: refused, not a crash.
  EXPECT_EQ(JsonParse::kTooDeep, webapi_host::ParseJson(std::string(1000000, '['), &v));
  // Brackets inside strings are text, not nesting.
  EXPECT_EQ(JsonParse::kOk, webapi_host::ParseJson("[\"" + std::string(500, '[') + "\\\"[\"]", &v));
  // The escaped quote must not end the string, or the bracket after it would count as nesting. The
  // decoded text is 500 brackets, a quote and one more bracket.
  EXPECT_EQ(std::string(500, '[') + "\"[", v[0].asString());
}

TEST_F(HostJsonTest, StrictParsing) {
  struct {
    // A bare scalar is a whole document here. Comments are refused, yet slashes inside a string
    // must still pass.
    const char* text;
    JsonParse expected;
  } cases[] = {
      {"{\"a\":1}", JsonParse::kOk},
      {"1", JsonParse::kOk},
      {"\"s\"", JsonParse::kOk},
      {"null", JsonParse::kOk},
      {"{\"a\":1,\"a\":2}", JsonParse::kInvalid},  // duplicate key: ambiguous
      {"{} trailing", JsonParse::kInvalid},
      {"[1] // comment", JsonParse::kInvalid},
      {"{// comment\n}", JsonParse::kInvalid},  // the reader takes this one
      {"{/* comment */}", JsonParse::kInvalid},
      {"{\"a\":\"//\"}", JsonParse::kOk},
      {"{'a':1}", JsonParse::kInvalid},
      {"NaN", JsonParse::kInvalid},
      {"", JsonParse::kInvalid},
      {"{\"a\":}", JsonParse::kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Json::Value v;
    EXPECT_EQ(c.expected, webapi_host::ParseJson(c.text, &v));
  }
  // A raw NUL byte is never JSON; the reader would stop there and take the
  // text before it, ignoring whatever follows.
  for (const std::string& text : {std::string("1\0x", 3), std::string("{\"id\":[\"a\"]}\0junk", 17),
                                  std::string("\"a\0b\"", 5), std::string("\0", 1)}) {
    // PrintToString escapes the NUL, so the trace shows the bytes after it too.
    SCOPED_TRACE(testing::PrintToString(text));
    Json::Value v;
    EXPECT_EQ(JsonParse::kInvalid, webapi_host::ParseJson(text, &v));
  }
}

TEST_F(HostJsonTest, QueryValuesAreJsonWhenTheyParseElseStrings) {
  struct {
    const char* text;
    // The quotes tell the type: 1 decodes to a number and comes back as 1, while 01 is not valid
    // JSON, stays text and comes back as "01". A number with an exponent becomes a double, so 1e3
    // returns as 1000.0.
    const char* expected_json;  // the decoded value, written as JSON
  } cases[] = {
      {"name", "\"name\""},
      {"1", "1"},
      {"\"1\"", "\"1\""},
      {"-7", "-7"},
      {"1.5", "1.5"},
      {"[\"sync_shares\"]", "[\"sync_shares\"]"},
      {"{\"a\":[1,2]}", "{\"a\":[1,2]}"},
      {"true", "true"},
      {"null", "null"},
      {"", "\"\""},
      {"[1,", "\"[1,\""},
      {"01", "\"01\""},
      {"007", "\"007\""},
      {"1.", "\"1.\""},
      {".5", "\".5\""},
      {"-", "\"-\""},
      {"+1", "\"+1\""},
      {"[01]", "\"[01]\""},
      {"1e3", "1000.0"},
      {"-0.25", "-0.25"},
      {"0", "0"},
      {"[0,-1,2E-1]", "[0,-1,0.20000000000000001]"},
      {"a b", "\"a b\""},
      {"TRUE", "\"TRUE\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Json::Value value;
    ASSERT_TRUE(webapi_host::DecodeQueryValue(c.text, &value));
    EXPECT_EQ(c.expected_json, webapi_host::WriteJsonLine(value));
  }
  Json::Value value;
  // Balanced but too deep text is refused outright. It does not fall back to a string as the
  // malformed [1, does.
  EXPECT_FALSE(webapi_host::DecodeQueryValue(Nested(65, '[', ']', ""), &value));
}

// The host writes answers itself; every byte must be what the JSON
// library's own one-line writer gives.
TEST_F(HostJsonTest, AnswersAreWrittenAsTheLibraryWritesThem) {
  Json::Value many(Json::objectValue);
  // 7 and 40 share no factor, so the 40 steps set 40 different keys in scrambled order: k0, k7,
  // k14, and at i = 6 k2 (42 % 40). A writer that kept insertion order would differ from the
  // library.
  for (int i = 0; i < 40; ++i) many["k" + std::to_string(i * 7 % 40)] = i;
  Json::Value nested;
  // Indexing a null value by name makes it an object and by number an array, so the containers
  // appear as they are assigned.
  nested["clients"][0]["name"] = "Machine 1 of office";
  nested["clients"][0]["shares"].append("s0");
  nested["clients"][0]["shares"].append("");
  nested["clients"][1] = Json::Value(Json::objectValue);
  nested["empty"] = Json::Value(Json::arrayValue);
  nested["total"] = 2;
  // The length is given because a plain C string would end at the NUL.
  const std::string with_nul("a\0b", 3);
  const std::vector<Json::Value> cases = {
      Json::Value(),
      Json::Value(true),
      Json::Value(false),
      Json::Value(0),
      Json::Value(-2147483647 - 1),
      Json::Value(Json::Value::maxLargestInt),
      Json::Value(Json::Value::minLargestInt),
      Json::Value(Json::Value::maxLargestUInt),
      Json::Value(0.1),
      Json::Value(-1e300),
      Json::Value(2.0),
      Json::Value(""),
      Json::Value(Json::stringValue),
      Json::Value("plain ~ text \x7f"),
      Json::Value("quote \" back \\ slash / tab \t nl \n cr \r bs \b ff \f"),
      Json::Value("\x01\x1f control"),
      Json::Value(with_nul),
      Json::Value("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"),
      Json::Value("bad \xff\xfe utf-8 \xc3"),
      Json::Value(Json::arrayValue),
      Json::Value(Json::objectValue),
      many,
      nested,
  };
  // Keys need the same escaping as string values, and "b" is set before "ab" to check their order
  // as well.
  Json::Value odd_keys;
  odd_keys["k\"ey"] = "v";
  odd_keys[with_nul] = 1;
  odd_keys["\xc3\xa9"] = Json::Value(Json::arrayValue);
  odd_keys["b"] = "x";
  odd_keys["ab"] = "y";
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  std::vector<Json::Value> all = cases;
  all.push_back(odd_keys);
  Json::Value in_array(Json::arrayValue);
  // Puts every value inside an array too, where separators surround it. The array joins the list
  // only after the loop, since growing the vector during it would invalidate the iteration.
  for (const auto& v : all) in_array.append(v);
  all.push_back(in_array);
  for (const auto& value : all) {
    const std::string expected = Json::writeString(builder, value);
    SCOPED_TRACE(expected);
    EXPECT_EQ(expected, webapi_host::WriteJsonLine(value));
    // Text already in the output must survive, as AppendJsonLine adds to it.
    std::string appended = "prefix";
    webapi_host::AppendJsonLine(value, &appended);
    EXPECT_EQ("prefix" + expected, appended);
  }
}

// The one number reader: whole decimals only, signs only where allowed,
// held to the range, overflow refused.
TEST(HostNumberTest, StrictDecimals) {
  struct {
    const char* text;
    // Both bounds are inclusive: for 0 to 10, 10 passes and 11 fails. "-0" fails for 0 to 5
    // although zero is in range, because of its sign.
    long long min;
    long long max;
    bool ok;
    long long value;
  } cases[] = {
      {"0", 0, 10, true, 0},
      {"10", 0, 10, true, 10},
      {"0042", 0, 100, true, 42},
      {"11", 0, 10, false, 0},
      {"-1", -5, 5, true, -1},
      {"-1", 0, 5, false, 0},
      {"-0", 0, 5, false, 0},
      {"+1", 0, 5, false, 0},
      {" 1", 0, 5, false, 0},
      {"1 ", 0, 5, false, 0},
      {"1x", 0, 5, false, 0},
      {"", 0, 5, false, 0},
      {"-", -5, 5, false, 0},
      {"9223372036854775807", 0, 9223372036854775807LL, true, 9223372036854775807LL},
      {"9223372036854775808", 0, 9223372036854775807LL, false, 0},
      {"99999999999999999999", 0, 1LL << 30, false, 0},
  };
  for (const auto& c : cases) {
    // Lies outside the range of every row, so it can't be mistaken for a parsed value. A refused
    // text must leave it untouched.
    long long got = -7;
    EXPECT_EQ(c.ok, webapi_host::ParseDecimal(c.text, c.min, c.max, &got)) << c.text;
    EXPECT_EQ(c.ok ? c.value : -7, got) << c.text;
  }
}

}  // namespace

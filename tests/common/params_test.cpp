// The six typed parameter readers: codes 0/114/401, the value stored on
// success, and the output left untouched on failure.
#include "common/params.h"

#include <climits>
#include <list>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

using Strings = std::vector<std::string>;

// One parameter value and what each reader answers for it. The stored value
// on success is given for the string and list readers; the number and bool
// readers store the JsonCpp conversion, checked against `param` itself.
struct ReaderCase {
  // Printed with any failure, to tell which row of the table was being read.
  const char* label;
  Json::Value param;
  int string_code;
  // A single string counts as a list of one, so this code is 0 for strings as well as for arrays.
  int list_code;  // list and vector readers
  int double_code;
  int bool_code;
  int int_code;
  Strings strings;  // the list/vector content on success
};

std::vector<ReaderCase> Cases() {
  // In this table 114 answers a null parameter in every reader, and 401 a parameter of a type or
  // range the reader doesn't take.
  const int k0 = 0, kNull = 114, kType = 401;
  // No reader converts between text and other types: "42" is no number and 5 is no string. The
  // double reader takes any number but no boolean. The int reader also wants a whole value within
  // int, so 5.0 passes while 5.5 and INT_MAX + 1 give 401. List readers skip array elements that
  // aren't strings, so [1, 2.5, 3] succeeds with an empty list.
  return {
      {"null", Json::Value(), kNull, kNull, kNull, kNull, kNull, {}},
      {"object", vorn_test::ParseJson(R"({"a":"b"})"), kType, kType, kType, kType, kType, {}},
      {"empty object", Json::Value(Json::objectValue), kType, kType, kType, kType, kType, {}},
      {"empty string", Json::Value(""), k0, k0, kType, kType, kType, {""}},
      {"string", Json::Value("sync_shares"), k0, k0, kType, kType, kType, {"sync_shares"}},
      {"digits", Json::Value("42"), k0, k0, kType, kType, kType, {"42"}},
      {"string true", Json::Value("true"), k0, k0, kType, kType, kType, {"true"}},
      {"int", Json::Value(5), kType, kType, k0, kType, k0, {}},
      {"zero", Json::Value(0), kType, kType, k0, kType, k0, {}},
      {"INT_MIN", Json::Value(INT_MIN), kType, kType, k0, kType, k0, {}},
      {"INT_MAX", Json::Value(INT_MAX), kType, kType, k0, kType, k0, {}},
      {"int64 beyond int",
       Json::Value(Json::Int64(INT_MAX) + 1),
       kType,
       kType,
       k0,
       kType,
       kType,
       {}},
      {"uint small", Json::Value(7u), kType, kType, k0, kType, k0, {}},
      {"uint beyond int", Json::Value(3000000000u), kType, kType, k0, kType, kType, {}},
      {"integral real", Json::Value(5.0), kType, kType, k0, kType, k0, {}},
      {"real", Json::Value(5.5), kType, kType, k0, kType, kType, {}},
      {"true", Json::Value(true), kType, kType, kType, k0, kType, {}},
      {"false", Json::Value(false), kType, kType, kType, k0, kType, {}},
      {"empty array", Json::Value(Json::arrayValue), kType, k0, kType, kType, kType, {}},
      {"mixed array",
       vorn_test::ParseJson(R"(["a", 1, "b", null, ["c"]])"),
       kType,
       k0,
       kType,
       kType,
       kType,
       {"a", "b"}},
      {"numbers only", vorn_test::ParseJson("[1, 2.5, 3]"), kType, k0, kType, kType, kType, {}},
      {"objects and bools",
       vorn_test::ParseJson(R"([{"x":"y"}, "z", true, ""])"),
       kType,
       k0,
       kType,
       kType,
       kType,
       {"z", ""}},
      {"duplicates kept",
       vorn_test::ParseJson(R"(["x", "x"])"),
       kType,
       k0,
       kType,
       kType,
       kType,
       {"x", "x"}},
  };
}

class ParamsTest : public vorn_test::IsolatedTest {};

TEST_F(ParamsTest, StringReader) {
  for (const ReaderCase& c : Cases()) {
    SCOPED_TRACE(c.label);
    std::string out = "preset";
    EXPECT_EQ(c.string_code, VORN_TEV::GetParam(out, c.param));
    // asString is evaluated only for rows that succeed; on an object or array it would throw.
    EXPECT_EQ(c.string_code == 0 ? c.param.asString() : "preset", out);
  }
}

TEST_F(ParamsTest, ListAndVectorReaders) {
  const Strings preset = {"old1", "old2"};
  for (const ReaderCase& c : Cases()) {
    SCOPED_TRACE(c.label);
    // Success replaces the old content instead of adding to it: the mixed array leaves {"a", "b"},
    // with old1 and old2 gone. On failure both old entries must still be there.
    const Strings& want = c.list_code == 0 ? c.strings : preset;

    std::vector<std::string> vec = preset;
    EXPECT_EQ(c.list_code, VORN_TEV::GetParam(vec, c.param));
    EXPECT_EQ(want, vec);

    std::list<std::string> lst(preset.begin(), preset.end());
    EXPECT_EQ(c.list_code, VORN_TEV::GetParam(lst, c.param));
    // Copied into a vector so that one expected value serves both container types; order and
    // duplicates count.
    EXPECT_EQ(want, Strings(lst.begin(), lst.end()));
  }
}

TEST_F(ParamsTest, DoubleReader) {
  for (const ReaderCase& c : Cases()) {
    SCOPED_TRACE(c.label);
    // -1.25 is no value in the table, so an unchanged output can't be mistaken for a stored one.
    double out = -1.25;
    EXPECT_EQ(c.double_code, VORN_TEV::GetParam(out, c.param));
    // Exact comparison is fine here, because both sides come from the same stored number without
    // further arithmetic.
    EXPECT_EQ(c.double_code == 0 ? c.param.asDouble() : -1.25, out);
  }
}

TEST_F(ParamsTest, BoolReader) {
  // Both presets, so that a stray write of either value shows.
  for (bool preset : {false, true}) {
    // Each row runs with both presets. With just one, a wrongly stored value equal to the preset
    // would go unnoticed.
    for (const ReaderCase& c : Cases()) {
      SCOPED_TRACE(c.label);
      bool out = preset;
      EXPECT_EQ(c.bool_code, VORN_TEV::GetParam(out, c.param));
      EXPECT_EQ(c.bool_code == 0 ? c.param.asBool() : preset, out);
    }
  }
}

TEST_F(ParamsTest, IntReader) {
  for (const ReaderCase& c : Cases()) {
    SCOPED_TRACE(c.label);
    int out = -12345;
    EXPECT_EQ(c.int_code, VORN_TEV::GetParam(out, c.param));
    // asInt throws for numbers outside int, such as 3000000000, so it too is reached only when the
    // reader answered 0.
    EXPECT_EQ(c.int_code == 0 ? c.param.asInt() : -12345, out);
  }
}

// The table tests take their expected numbers from JsonCpp's conversions. Here the results are
// compared with literals, independent of those conversions.
TEST_F(ParamsTest, StoredNumbersAreTheParameterValues) {
  int i = 0;
  ASSERT_EQ(0, VORN_TEV::GetParam(i, Json::Value(INT_MIN)));
  EXPECT_EQ(INT_MIN, i);
  ASSERT_EQ(0, VORN_TEV::GetParam(i, Json::Value(5.0)));
  EXPECT_EQ(5, i);
  double d = 0;
  ASSERT_EQ(0, VORN_TEV::GetParam(d, Json::Value(-0.5)));
  EXPECT_EQ(-0.5, d);
  ASSERT_EQ(0, VORN_TEV::GetParam(d, Json::Value(5)));
  EXPECT_EQ(5.0, d);
  // Starts as true, so that storing false is visible.
  bool b = true;
  ASSERT_EQ(0, VORN_TEV::GetParam(b, Json::Value(false)));
  EXPECT_FALSE(b);
}

}  // namespace

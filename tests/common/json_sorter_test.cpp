// JsonCompare and JsonSorter: the order of values under the sort key (text,
// absent members, mixed JSON types), sorting many records, and paging.
#include "common/json_sorter.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

using VORN_TEV::JsonCompare;
using VORN_TEV::JsonSorter;

// Builds a one-member object. Strings, numbers and booleans reach `value` through JsonCpp's
// implicit conversions, so callers can write Rec("id", 1) or Rec("id", "x") alike.
Json::Value Rec(const std::string& key, const Json::Value& value) {
  Json::Value r(Json::objectValue);
  r[key] = value;
  return r;
}

// `r` is const, so a missing "name" reads as null without being inserted, and asString turns null
// into "". A record with no name therefore shows up as an empty string in the result, just like
// one whose name is "".
std::vector<std::string> Names(const Json::Value& page) {
  std::vector<std::string> out;
  for (const Json::Value& r : page) out.push_back(r["name"].asString());
  return out;
}

std::vector<Json::Value> Named(const std::vector<std::string>& names) {
  std::vector<Json::Value> out;
  for (const std::string& n : names) out.push_back(Rec("name", n));
  return out;
}

// Sorts `items` by "name" in the given direction and returns the names.
std::vector<std::string> SortNames(const std::vector<Json::Value>& items, bool decreasing) {
  JsonCompare criterion;
  // The sorter is built before the criterion is configured. This works only because the sorter
  // refers to `criterion` instead of copying it, so the criterion must also outlive the sorter.
  JsonSorter sorter(criterion);
  criterion.SetSortBy("name");
  criterion.SetSortDecreasing(decreasing);
  Json::Value result;
  // Limit -1 asks for everything from offset 0, so the returned names cover the whole list.
  EXPECT_EQ(0, sorter.SortAndFilterJsonByKey(result, "clients", items, 0, -1));
  return Names(result["clients"]);
}

class JsonSorterTest : public vorn_test::IsolatedTest {};

// ---- the criterion --------------------------------------------------------

TEST_F(JsonSorterTest, CriterionPresetsAndSetters) {
  JsonCompare c;
  EXPECT_EQ("", c.GetSortBy());
  EXPECT_FALSE(c.GetSortDecreasing());
  c.SetSortBy("name");
  c.SetSortDecreasing(true);
  EXPECT_EQ("name", c.GetSortBy());
  EXPECT_TRUE(c.GetSortDecreasing());
  c.SetSortDecreasing(false);
  EXPECT_FALSE(c.GetSortDecreasing());
}

TEST_F(JsonSorterTest, NamesIgnoreAsciiCase) {
  // In plain byte order "A" < "b" < "c" would hold as well; it is "B" against "a" that would
  // differ, which the strcasecmp test below covers.
  const std::vector<Json::Value> items = Named({"b", "A", "c"});
  EXPECT_EQ((std::vector<std::string>{"A", "b", "c"}), SortNames(items, false));
  EXPECT_EQ((std::vector<std::string>{"c", "b", "A"}), SortNames(items, true));
}

TEST_F(JsonSorterTest, NamesEqualUpToCaseGoNeitherFirst) {
  JsonCompare c;
  const Json::Value a = Rec("name", "Alpha");
  const Json::Value b = Rec("name", "alpha");
  // False in both argument orders is how a comparator says "equivalent". Neither direction may
  // break the tie by looking at case, and a record must never go before itself.
  for (bool dec : {false, true}) {
    c.SetSortDecreasing(dec);
    EXPECT_FALSE(c.CompareByKey(a, b, "name"));
    EXPECT_FALSE(c.CompareByKey(b, a, "name"));
    EXPECT_FALSE(c.CompareByKey(a, a, "name"));
  }
}

// Text compares exactly as strcasecmp: letters folded, other bytes unsigned,
// so '_' (between 'Z' and 'a') goes before 'A' and high bytes go last.
TEST_F(JsonSorterTest, TextOrderIsStrcasecmp) {
  // The fixed words sit on the edges of the letter ranges: '@' and '[' surround the capitals, '`'
  // and '{' the small letters. The two-byte and 0xFF words show whether bytes are compared
  // unsigned; as signed chars they would sort first.
  std::vector<std::string> words = {"",   "a",        "A",    "b",  "B",  "_",  "[",   "`",   "{",
                                    "@",  "0",        "9",    "ab", "Ab", "aB", "abc", "ABD", "a_",
                                    "aZ", "\xC3\xA9", "\xFF", "z",  "Z",  "zz", "a b", " "};
  // A fixed seed gives the same words on every run, so a failing pair can be reproduced.
  std::mt19937 rng(7);
  const std::string alphabet = "aAbBzZ_[`{@09 \x7F\x80\xC3\xFF";
  for (int i = 0; i < 150; ++i) {
    std::string w;
    // Each random word has 0 to 4 characters from a small alphabet, which makes shared prefixes
    // and words equal up to case likely.
    for (int n = rng() % 5; n > 0; --n) w += alphabet[rng() % alphabet.size()];
    words.push_back(w);
  }
  JsonCompare c;
  for (const std::string& x : words) {
    for (const std::string& y : words) {
      // Only the sign is used, since strcasecmp promises nothing about the size of its result.
      const int want = strcasecmp(x.c_str(), y.c_str());
      c.SetSortDecreasing(false);
      ASSERT_EQ(want < 0, c.CompareByKey(Rec("k", x), Rec("k", y), "k")) << x << " | " << y;
      c.SetSortDecreasing(true);
      // Decreasing expects want > 0 and not the negation of the increasing answer: for want == 0
      // the negation would be true in both argument orders and break the sort's contract.
      ASSERT_EQ(want > 0, c.CompareByKey(Rec("k", x), Rec("k", y), "k")) << x << " | " << y;
    }
  }
}

TEST_F(JsonSorterTest, TextEndsAtItsFirstNul) {
  JsonCompare c;
  // The explicit length 4 keeps the NUL and the 'z' inside the string. Comparison stops at the
  // NUL, so "ab" meets "AB" and the two are equal in both orders.
  const Json::Value a = Rec("k", std::string("ab\0z", 4));
  const Json::Value b = Rec("k", "AB");
  EXPECT_FALSE(c.CompareByKey(a, b, "k"));
  EXPECT_FALSE(c.CompareByKey(b, a, "k"));
}

TEST_F(JsonSorterTest, AbsentMemberAgainstStrings) {
  const Json::Value absent = Rec("other", "zzz");
  const Json::Value null_member = Rec("name", Json::Value());
  const Json::Value empty = Rec("name", "");
  const Json::Value word = Rec("name", "a");
  JsonCompare c;
  // A member that isn't there and a member holding null must behave the same, so both go through
  // the same checks.
  for (const Json::Value* none : {&absent, &null_member}) {
    c.SetSortDecreasing(false);
    EXPECT_TRUE(c.CompareByKey(*none, word, "name"));
    EXPECT_FALSE(c.CompareByKey(word, *none, "name"));
    EXPECT_TRUE(c.CompareByKey(*none, empty, "name"));  // null goes before ""
    EXPECT_FALSE(c.CompareByKey(empty, *none, "name"));
    c.SetSortDecreasing(true);
    EXPECT_TRUE(c.CompareByKey(word, *none, "name"));
    EXPECT_FALSE(c.CompareByKey(*none, word, "name"));
    EXPECT_FALSE(c.CompareByKey(*none, empty, "name"));  // null equals ""
    EXPECT_FALSE(c.CompareByKey(empty, *none, "name"));
  }
  // The criterion is still in decreasing mode here from the last pass of the loop. The two ways of
  // having no value are equal to each other.
  EXPECT_FALSE(c.CompareByKey(absent, null_member, "name"));
  EXPECT_FALSE(c.CompareByKey(null_member, absent, "name"));

  std::vector<Json::Value> items = {Rec("name", "b"), absent, Rec("name", "A")};
  // The "" in the expected lists is the record without a name, as Names reports it. It comes first
  // when increasing and last when decreasing.
  EXPECT_EQ((std::vector<std::string>{"", "A", "b"}), SortNames(items, false));
  EXPECT_EQ((std::vector<std::string>{"b", "A", ""}), SortNames(items, true));
}

TEST_F(JsonSorterTest, RecordsThatAreNoObjectsReadAsNull) {
  JsonCompare c;
  const Json::Value word = Rec("k", "a");
  // JsonCpp refuses a lookup by string key on arrays, strings and numbers, so the criterion must
  // check for an object first. The array ["k", 1] contains the text "k" but has no member of that
  // name, so it too reads as null.
  for (const Json::Value& odd : {Json::Value(Json::arrayValue), vorn_test::ParseJson(R"(["k", 1])"),
                                 Json::Value("k"), Json::Value(3), Json::Value()}) {
    c.SetSortDecreasing(false);
    EXPECT_TRUE(c.CompareByKey(odd, word, "k"));
    EXPECT_FALSE(c.CompareByKey(word, odd, "k"));
    // Both sides read as null here, one for not being an object and the other for lacking "k", so
    // neither goes first.
    EXPECT_FALSE(c.CompareByKey(odd, Rec("x", 1), "k"));
  }
}

// The documented increasing order, class by class; decreasing is its
// reverse except that null and "" are equal there.
TEST_F(JsonSorterTest, MixedTypesFollowTheDocumentedOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A value's position in this list is its expected rank, so a new entry must go exactly where it
  // sorts. Type outranks size: the signed 2^40 comes before the unsigned 0, and NaN leads the
  // reals. Inside arrays JsonCpp's own order applies: shorter first, then numbers before strings
  // and case kept, so [9] < ["A"] < ["a"] < [1, 2].
  const std::vector<Json::Value> ordered = {
      Json::Value(),
      Json::Value(""),
      Json::Value("a"),
      Json::Value("B"),
      Json::Value("b c"),
      Json::Value(INT_MIN),
      Json::Value(-5),
      Json::Value(3),
      Json::Value(Json::Int64(1) << 40),
      Json::Value(0u),
      Json::Value(Json::UInt64(1) << 63),
      Json::Value(nan),
      Json::Value(-std::numeric_limits<double>::infinity()),
      Json::Value(-1.5),
      Json::Value(0.0),
      Json::Value(2.0),
      Json::Value(false),
      Json::Value(true),
      Json::Value(Json::arrayValue),
      vorn_test::ParseJson("[9]"),
      vorn_test::ParseJson(R"(["A"])"),
      vorn_test::ParseJson(R"(["a"])"),
      vorn_test::ParseJson("[1, 2]"),
      Json::Value(Json::objectValue),
      vorn_test::ParseJson(R"({"a": 2})"),
      vorn_test::ParseJson(R"({"b": 1})"),
      vorn_test::ParseJson(R"({"a": 1, "b": 1})"),
  };
  JsonCompare c;
  for (size_t i = 0; i < ordered.size(); ++i) {
    for (size_t j = 0; j < ordered.size(); ++j) {
      const Json::Value a = Rec("k", ordered[i]);
      const Json::Value b = Rec("k", ordered[j]);
      // Only i=1, j=0 changes the outcome: "" would go before null in a strict reversal, but the
      // decreasing order treats them as equal. For i=0, j=1 the test i > j is already false.
      const bool null_and_empty = (i == 0 && j == 1) || (i == 1 && j == 0);
      c.SetSortDecreasing(false);
      // The diagonal i == j is included, so this also checks that no value goes before itself, NaN
      // among them.
      EXPECT_EQ(i < j, c.CompareByKey(a, b, "k")) << i << " " << j;
      c.SetSortDecreasing(true);
      EXPECT_EQ(i > j && !null_and_empty, c.CompareByKey(a, b, "k")) << i << " " << j;
    }
  }
}

// ---- strict weak ordering over random mixed values ------------------------

class ValueMaker {
 public:
  // The sequence of values depends on the seed alone, which keeps each test that uses a ValueMaker
  // repeatable.
  explicit ValueMaker(unsigned seed) : rng_(seed) {}

  Json::Value Make(int depth = 0) {
    static const char* const kWords[] = {"",      "a",   "A",        "alpha", "Alpha",
                                         "ALPHA", "b",   "B",        "_x",    "Zeta",
                                         "zeta",  "a b", "\xC3\xA9", "10",    "9"};
    // Cases 8 and 9 make containers and can be drawn only at depth 0 and 1, which ends the
    // recursion: the elements of a nested container at depth 2 are always scalars. Strings take
    // three of the ten cases, so that pairs of texts are common.
    switch (rng_() % (depth < 2 ? 10 : 8)) {
      case 0:
        return Json::Value();
      case 1:
        return Json::Value(rng_() % 2 == 0);
      case 2:
        // Signed values run from -3 to 3 and unsigned ones from 0 to 4, and the reals include 1.0
        // and 3.0. The same number thus turns up under several types, where the type must decide
        // the order.
        return Json::Value(static_cast<int>(rng_() % 7) - 3);
      case 3:
        return Json::Value(static_cast<Json::UInt>(rng_() % 5));
      case 4: {
        static const double kReals[] = {
            -2.5, -0.0, 0.0, 1.0, 1.5, 3.0, std::numeric_limits<double>::infinity()};
        // The 7 is the length of kReals and must change with it. -0.0 and 0.0 are both listed
        // because they compare equal. NaN is left out; tests that want it add it themselves.
        return Json::Value(kReals[rng_() % 7]);
      }
      case 5:
      case 6:
      case 7:
        return Json::Value(kWords[rng_() % (sizeof kWords / sizeof kWords[0])]);
      case 8: {
        Json::Value a(Json::arrayValue);
        for (int n = rng_() % 3; n > 0; --n) a.append(Make(depth + 1));
        return a;
      }
      default: {
        static const char* const kKeys[] = {"a", "B", "b", ""};
        Json::Value o(Json::objectValue);
        // A key may be drawn twice, and the later value then replaces the earlier one, so the
        // object can end up with fewer than n members.
        for (int n = rng_() % 3; n > 0; --n) o[kKeys[rng_() % 4]] = Make(depth + 1);
        return o;
      }
    }
  }

  // A record: mostly {"k": value}, sometimes without "k", sometimes not an
  // object at all.
  Json::Value MakeRecord() {
    // About one record in twenty lacks "k" and another one in twenty is a bare value. Even when
    // that bare value is an object it has no "k", since kKeys doesn't contain it, so both kinds
    // read as null under the sort key.
    unsigned kind = rng_() % 20;
    if (kind == 0) return Rec("other", Make());
    if (kind == 1) return Make();
    return Rec("k", Make());
  }

  unsigned Next() { return rng_(); }

 private:
  std::mt19937 rng_;
};

// The rule as written for the pairs it decides: when a's value is a string
// and b's a string or null, text as strcasecmp compares it; when neither is
// a string, JsonCpp's comparison operators.
bool Decided(const Json::Value& va, const Json::Value& vb) {
  // The test isn't symmetric: a string against null is decided, null against a string is not.
  // Strings against numbers, booleans or containers are left out in both orders.
  if (va.isString()) return vb.isString() || vb.isNull();
  return !vb.isString();
}

// Call this only for pairs that Decided accepts, because asString throws on arrays and objects. A
// null `vb` becomes "", so "a" goes before null when decreasing, while "" and null give t == 0 and
// neither goes first.
bool LiteralBefore(const Json::Value& va, const Json::Value& vb, bool decreasing) {
  if (va.isString()) {
    int t = strcasecmp(va.asString().c_str(), vb.asString().c_str());
    return decreasing ? t > 0 : t < 0;
  }
  return decreasing ? va > vb : vb > va;
}

// Returns a reference, so the fallback null is static and outlives the call. The isObject test has
// to come first, because isMember and the lookup expect an object.
const Json::Value& KeyOf(const Json::Value& record) {
  static const Json::Value null;
  return record.isObject() && record.isMember("k") ? record["k"] : null;
}

TEST_F(JsonSorterTest, DecidedPairsFollowTheLiteralRule) {
  ValueMaker maker(11);
  std::vector<Json::Value> pool;
  // 250 records give 62500 ordered pairs for each direction.
  for (int i = 0; i < 250; ++i) pool.push_back(maker.MakeRecord());
  JsonCompare c;
  long checked = 0;
  for (bool dec : {false, true}) {
    c.SetSortDecreasing(dec);
    for (const Json::Value& a : pool) {
      for (const Json::Value& b : pool) {
        const Json::Value& va = KeyOf(a);
        const Json::Value& vb = KeyOf(b);
        // The remaining pairs have no literal rule to compare against; the ordered list above and
        // the strict weak ordering test below cover those.
        if (!Decided(va, vb)) continue;
        ++checked;
        ASSERT_EQ(LiteralBefore(va, vb, dec), c.CompareByKey(a, b, "k"))
            << "dec=" << dec << "\n"
            << a.toStyledString() << b.toStyledString();
      }
    }
  }
  // Guards against a pass without evidence: if the generator or Decided changed so that nearly all
  // pairs were skipped, the loop would succeed while checking little.
  EXPECT_GT(checked, 50000);
}

// Irreflexive, transitive, and incomparability transitive, in both
// directions, on a sample that mixes every type (NaN included).
TEST_F(JsonSorterTest, OrderIsStrictWeakForMixedTypes) {
  ValueMaker maker(5);
  std::vector<Json::Value> pool;
  for (int i = 0; i < 70; ++i) pool.push_back(maker.MakeRecord());
  // Plain comparison makes NaN neither less nor greater than any number. It would then be
  // equivalent to both 1 and 2 although 1 < 2, which breaks a strict weak ordering, so the
  // criterion has to give NaN a place of its own.
  pool.push_back(Rec("k", std::numeric_limits<double>::quiet_NaN()));
  pool.push_back(Rec("k", -std::numeric_limits<double>::quiet_NaN()));
  pool.push_back(Rec("k", vorn_test::ParseJson("[1.5]")));
  // [NaN] and [1.5] have the same length, so comparing them goes down to the elements. NaN needs a
  // fixed place there too, not just as the sort value itself.
  Json::Value nan_array(Json::arrayValue);
  nan_array.append(std::numeric_limits<double>::quiet_NaN());
  pool.push_back(Rec("k", nan_array));
  // An empty string and a record without "k" are added by hand, so the null and "" pair is present
  // whatever the generator produced.
  pool.push_back(Rec("k", ""));
  pool.push_back(Rec("other", 1));

  JsonCompare c;
  const size_t n = pool.size();
  for (bool dec : {false, true}) {
    SCOPED_TRACE(dec ? "decreasing" : "increasing");
    c.SetSortDecreasing(dec);
    // The answers are stored once, n * n of them, because the loops below visit each of the n^3
    // triples. With 76 records that is 5776 comparisons for 438976 triples.
    std::vector<char> lt(n * n);
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j) lt[i * n + j] = c.CompareByKey(pool[i], pool[j], "k");
    auto less = [&](size_t i, size_t j) { return lt[i * n + j] != 0; };
    // Equivalent means that neither goes before the other. It need not mean equal content: "Alpha"
    // and "alpha" are equivalent.
    auto equiv = [&](size_t i, size_t j) { return !less(i, j) && !less(j, i); };
    for (size_t i = 0; i < n; ++i) {
      ASSERT_FALSE(less(i, i)) << pool[i].toStyledString();
      for (size_t j = 0; j < n; ++j) {
        for (size_t k = 0; k < n; ++k) {
          if (less(i, j) && less(j, k)) {
            ASSERT_TRUE(less(i, k)) << pool[i] << pool[j] << pool[k];
          }
          // std::sort relies on this as well as on transitivity of "before"; without it the result
          // is undefined, not merely badly ordered.
          if (equiv(i, j) && equiv(j, k)) {
            ASSERT_TRUE(equiv(i, k)) << pool[i] << pool[j] << pool[k];
          }
        }
      }
    }
  }
}

// Checks that `page` is a permutation of `items` (by their "seq") in an
// order that `c` accepts.
void ExpectSortedPermutation(const JsonCompare& c, const std::vector<Json::Value>& items,
                             const Json::Value& page, const std::string& key) {
  // Needs items[i]["seq"] == i for each record. Equal sizes, in-range numbers and no number seen
  // twice together prove that nothing was lost or doubled. A failed ASSERT leaves only this
  // helper, and the calling test goes on.
  ASSERT_EQ(items.size(), page.size());
  std::vector<bool> seen(items.size());
  for (const Json::Value& r : page) {
    Json::ArrayIndex seq = r["seq"].asUInt();
    ASSERT_LT(seq, items.size());
    ASSERT_FALSE(seen[seq]);
    seen[seq] = true;
    // Catches a record that kept its number but lost or changed other members while being moved
    // about.
    ASSERT_EQ(items[seq].toStyledString(), r.toStyledString());
  }
  // Each pair is checked, not just neighbours, so a record far from its place is found even where
  // the comparison itself is inconsistent. Equivalent records may stand in either order, as
  // stability isn't required. For 600 records this makes 179700 comparisons.
  for (Json::ArrayIndex i = 0; i < page.size(); ++i) {
    for (Json::ArrayIndex j = i + 1; j < page.size(); ++j) {
      ASSERT_FALSE(c.CompareByKey(page[j], page[i], key)) << i << " " << j;
    }
  }
}

TEST_F(JsonSorterTest, SortsManyMixedRecordsBothWays) {
  ValueMaker maker(3);
  std::vector<Json::Value> items;
  for (Json::UInt i = 0; i < 600; ++i) {
    Json::Value r = Rec("k", maker.Make());
    // Record 0 meets both conditions: its "k" is removed and then set again to NaN. For the other
    // records the two don't coincide, since 17 * 53 = 901 is beyond the list.
    if (i % 17 == 0) r.removeMember("k");
    if (i % 53 == 0) r["k"] = std::numeric_limits<double>::quiet_NaN();
    r["seq"] = i;
    items.push_back(r);
  }
  // Text snapshots taken before any sorting, compared at the end to show that passing the list as
  // an lvalue leaves it unchanged.
  std::vector<std::string> before;
  for (const Json::Value& r : items) before.push_back(r.toStyledString());

  for (bool dec : {false, true}) {
    SCOPED_TRACE(dec ? "decreasing" : "increasing");
    JsonCompare c;
    JsonSorter sorter(c);
    c.SetSortBy("k");
    c.SetSortDecreasing(dec);
    Json::Value result;
    ASSERT_EQ(0, sorter.SortAndFilterJsonByKey(result, "clients", items, 0, -1));
    ExpectSortedPermutation(c, items, result["clients"], "k");
    EXPECT_EQ(600u, result["total"].asUInt());

    // The functor also drives the standard sort directly, by value.
    std::vector<Json::Value> copy = items;
    // std::sort reorders in place, so it works on a copy; `items` must keep its order for the
    // lookup by "seq".
    std::sort(copy.begin(), copy.end(), sorter);
    Json::Value arr(Json::arrayValue);
    for (const Json::Value& r : copy) arr.append(r);
    ExpectSortedPermutation(c, items, arr, "k");
  }
  // The caller's records are neither moved nor changed.
  for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(before[i], items[i].toStyledString());
}

TEST_F(JsonSorterTest, ManyEqualKeysAndMissingMembersSortSafely) {
  std::vector<Json::Value> same_name;
  std::vector<Json::Value> no_member;
  // Four spellings that are one name once case is folded, so all 300 keys in same_name are
  // equivalent.
  static const char* const kCases[] = {"same", "SAME", "Same", "sAmE"};
  for (Json::UInt i = 0; i < 300; ++i) {
    Json::Value r = Rec("name", kCases[i % 4]);
    r["seq"] = i;
    same_name.push_back(r);
    no_member.push_back(Rec("seq", i));
  }
  for (bool dec : {false, true}) {
    // In each combination of direction, key and list, all keys are equal or all are missing. A
    // comparator that answered true for equals could drive std::sort past the ends of the range,
    // so "before" has to stay false throughout.
    for (const char* key : {"name", "no_such_member"}) {
      JsonCompare c;
      JsonSorter sorter(c);
      c.SetSortBy(key);
      c.SetSortDecreasing(dec);
      for (const std::vector<Json::Value>* items : {&same_name, &no_member}) {
        Json::Value result;
        ASSERT_EQ(0, sorter.SortAndFilterJsonByKey(result, "clients", *items, 0, -1));
        ExpectSortedPermutation(c, *items, result["clients"], key);
      }
    }
  }
}

TEST_F(JsonSorterTest, EmptySortKeyKeepsTheOrder) {
  ValueMaker maker(9);
  std::vector<Json::Value> items;
  for (Json::UInt i = 0; i < 40; ++i) {
    Json::Value r = Rec("", maker.Make());  // even a member named ""
    r["seq"] = i;
    items.push_back(r);
  }
  for (bool dec : {false, true}) {
    JsonCompare c;
    JsonSorter sorter(c);
    // SetSortBy is never called, so the key stays at its preset "". That means "don't sort", not
    // "sort by the member named empty string", in both directions.
    c.SetSortDecreasing(dec);
    Json::Value result;
    ASSERT_EQ(0, sorter.SortAndFilterJsonByKey(result, "clients", items, 0, -1));
    ASSERT_EQ(items.size(), result["clients"].size());
    for (Json::ArrayIndex i = 0; i < items.size(); ++i) {
      // The values under "" are random, so an actual sort by them would almost surely move some
      // "seq" away from its index.
      EXPECT_EQ(i, result["clients"][i]["seq"].asUInt());
    }
  }
}

// A criterion of a derived class orders by its own Compare, and the sorter
// sees changes made to its criterion after it was built.
class ByLength : public JsonCompare {
 public:
  // Ignores both the sort key and the direction, so an order by length can come only from this
  // override being reached through the base class.
  bool Compare(const Json::Value& a, const Json::Value& b) const override {
    ++calls;
    return a["name"].asString().size() < b["name"].asString().size();
  }
  // Mutable because Compare is const. The tests read it to learn whether any comparison took
  // place.
  mutable long calls = 0;
};

TEST_F(JsonSorterTest, SorterUsesTheCriterionByReference) {
  const std::vector<Json::Value> items = Named({"ccc", "a", "BB"});
  JsonCompare c;
  JsonSorter sorter(c);
  c.SetSortBy("name");
  Json::Value result;
  ASSERT_EQ(0, sorter.SortAndFilterJsonByKey(result, "clients", items, 0, -1));
  EXPECT_EQ((std::vector<std::string>{"a", "BB", "ccc"}), Names(result["clients"]));
  // The same sorter and the same result object are used again: the new direction must take effect,
  // and the second page must replace the first, not add to it.
  c.SetSortDecreasing(true);
  ASSERT_EQ(0, sorter.SortAndFilterJsonByKey(result, "clients", items, 0, -1));
  EXPECT_EQ((std::vector<std::string>{"ccc", "BB", "a"}), Names(result["clients"]));

  ByLength by_length;
  // An empty key would switch sorting off before Compare was called. The text itself doesn't
  // matter, since ByLength reads "name" directly.
  by_length.SetSortBy("unused but not empty");
  JsonSorter derived(by_length);
  const std::vector<Json::Value> words = Named({"xxx", "y", "zz"});
  ASSERT_EQ(0, derived.SortAndFilterJsonByKey(result, "clients", words, 0, -1));
  EXPECT_EQ((std::vector<std::string>{"y", "zz", "xxx"}), Names(result["clients"]));
  EXPECT_GT(by_length.calls, 0);
  // Calling the sorter as a functor also reaches the override: "y" has length 1 and "xxx" length
  // 3, so the answer is true.
  EXPECT_TRUE(derived(words[1], words[0]));
}

TEST_F(JsonSorterTest, CompareByKeyUsesTheGivenKey) {
  JsonCompare c;
  c.SetSortBy("name");
  Json::Value a = Rec("name", "b");
  a["id"] = "1";
  Json::Value b = Rec("name", "a");
  b["id"] = "2";
  // The two members order the records in opposite ways: "1" < "2" puts a first, while "b" > "a"
  // puts b first. Mixing up the passed key and the stored one would flip the answers.
  EXPECT_TRUE(c.CompareByKey(a, b, "id"));
  EXPECT_FALSE(c.Compare(a, b));
  EXPECT_TRUE(c.Compare(b, a));
}

// ---- paging ---------------------------------------------------------------

std::vector<Json::Value> Five() {
  // The ids r0 to r4 name the original positions. The paging tests set no sort key, so this order
  // is kept and a page can be written as a list of indexes.
  std::vector<Json::Value> items;
  for (int i = 0; i < 5; ++i) items.push_back(Rec("id", "r" + std::to_string(i)));
  return items;
}

Json::Value Page(std::initializer_list<int> ids) {
  Json::Value page(Json::arrayValue);
  for (int i : ids) page.append(Rec("id", "r" + std::to_string(i)));
  return page;
}

struct PageCase {
  int offset;
  int limit;
  // 0 on success, -1 when the offset or the limit is refused.
  int rc;
  Json::Value page;  // the expected page; null for "limit 0" and failures
};

std::vector<PageCase> PageCases() {
  const Json::Value none;
  // A negative offset is refused, even with limit 0. Limit -1 means "to the end" and anything
  // lower is refused, even when the offset is already past the end. An offset of 5 or more
  // succeeds with an empty page. With offset 1 and limit INT_MAX the sum doesn't fit an int, yet
  // the page must be 1 to 4. Limit 0 with a valid offset is missing because the two functions
  // answer it differently.
  return {
      {-1, -1, -1, none},
      {-1, 0, -1, none},
      {INT_MIN, 3, -1, none},
      {0, -2, -1, none},
      {0, INT_MIN, -1, none},
      {5, -2, -1, none},
      {0, -1, 0, Page({0, 1, 2, 3, 4})},
      {0, 5, 0, Page({0, 1, 2, 3, 4})},
      {0, 4, 0, Page({0, 1, 2, 3})},
      {0, 1, 0, Page({0})},
      {1, 2, 0, Page({1, 2})},
      {3, 10, 0, Page({3, 4})},
      {4, 1, 0, Page({4})},
      {4, -1, 0, Page({4})},
      {5, -1, 0, Page({})},
      {5, 1, 0, Page({})},
      {100, -1, 0, Page({})},
      {1, INT_MAX, 0, Page({1, 2, 3, 4})},
      {4, INT_MAX, 0, Page({4})},
      {INT_MAX, INT_MAX, 0, Page({})},
      {INT_MAX, -1, 0, Page({})},
  };
}

TEST_F(JsonSorterTest, SortAndFilterPages) {
  const std::vector<Json::Value> items = Five();
  JsonCompare c;
  JsonSorter sorter(c);
  for (const PageCase& pc : PageCases()) {
    SCOPED_TRACE(testing::Message() << "offset " << pc.offset << " limit " << pc.limit);
    // The member "keep" shows that success adds to the object without clearing it, and that
    // failure leaves it exactly as it was.
    Json::Value result = vorn_test::ParseJson(R"({"keep": 1})");
    ASSERT_EQ(pc.rc, sorter.SortAndFilterJsonByKey(result, "clients", items, pc.offset, pc.limit));
    Json::Value want = vorn_test::ParseJson(R"({"keep": 1})");
    if (pc.rc == 0) {
      want["clients"] = pc.page;
      // "total" is the size of the page, not of the list: offset 3 with limit 10 gives 2, not 5.
      // JsonCpp's == also compares types, so the expected value has to be unsigned.
      want["total"] = Json::Value(Json::UInt64(pc.page.size()));
      // The offset is reported as it was given, even past the end: 100 stays 100.
      want["offset"] = pc.offset;
    }
    EXPECT_EQ(want, result) << result;
    if (pc.rc == 0) {
      EXPECT_EQ(Json::uintValue, result["total"].type());
      EXPECT_EQ(Json::intValue, result["offset"].type());
    }
    // A caller that gives its records up gets the same answer.
    std::vector<Json::Value> given = Five();
    Json::Value moved = vorn_test::ParseJson(R"({"keep": 1})");
    // The records are moved from here, which is why `given` is built anew for each case.
    ASSERT_EQ(pc.rc, sorter.SortAndFilterJsonByKey(moved, "clients", std::move(given), pc.offset,
                                                   pc.limit));
    EXPECT_EQ(want, moved) << moved;
  }
}

TEST_F(JsonSorterTest, GivenUpRecordsSortLikeCopiedOnes) {
  std::vector<Json::Value> items;
  for (const char* name : {"delta", "Alpha", "charlie", "Bravo", "echo", "", "foxtrot"}) {
    items.push_back(Rec("name", name));
  }
  items.push_back(Json::Value(Json::objectValue));  // no "name" at all
  JsonCompare c;
  c.SetSortBy("name");
  JsonSorter sorter(c);
  for (bool decreasing : {false, true}) {
    SCOPED_TRACE(decreasing ? "decreasing" : "increasing");
    c.SetSortDecreasing(decreasing);
    // One full page and one from the middle. Increasing, the nameless record and "" come first, so
    // offset 2 with limit 3 gives Alpha, Bravo, charlie; decreasing it gives delta, charlie,
    // Bravo.
    for (const std::pair<int, int>& page : {std::make_pair(0, -1), std::make_pair(2, 3)}) {
      Json::Value copied, moved;
      ASSERT_EQ(0,
                sorter.SortAndFilterJsonByKey(copied, "clients", items, page.first, page.second));
      // Each round gives up a fresh copy, so `items` stays whole for the next page and direction.
      std::vector<Json::Value> given = items;
      ASSERT_EQ(0, sorter.SortAndFilterJsonByKey(moved, "clients", std::move(given), page.first,
                                                 page.second));
      // This compares complete records in order, so equivalent ones must line up too: when
      // decreasing, "" and the missing name tie, and both calls have to place them alike.
      EXPECT_EQ(copied, moved) << moved;
    }
  }
}

TEST_F(JsonSorterTest, FilterJsonPages) {
  const std::vector<Json::Value> items = Five();
  JsonCompare c;
  JsonSorter sorter(c);
  for (const PageCase& pc : PageCases()) {
    SCOPED_TRACE(testing::Message() << "offset " << pc.offset << " limit " << pc.limit);
    // FilterJson writes the page itself as the output, with no surrounding object. Success
    // therefore replaces this preset completely, and failure leaves it in place.
    Json::Value out = vorn_test::ParseJson(R"({"was": "here"})");
    ASSERT_EQ(pc.rc, sorter.FilterJson(out, items, pc.offset, pc.limit));
    EXPECT_EQ(pc.rc == 0 ? pc.page : vorn_test::ParseJson(R"({"was": "here"})"), out);
  }
  // Limit 0 given straight to FilterJson: an empty page.
  for (int offset : {0, 2, 5, 9}) {
    Json::Value out = vorn_test::ParseJson("[1, 2]");
    ASSERT_EQ(0, sorter.FilterJson(out, items, offset, 0));
    EXPECT_EQ(Json::Value(Json::arrayValue), out);
  }
}

TEST_F(JsonSorterTest, LimitZeroCountsWithoutSorting) {
  std::vector<Json::Value> items = Named({"g", "f", "e", "d", "c", "b", "a"});
  ByLength counting;
  // A sort key is set so that sorting would happen if limit 0 didn't prevent it; with an empty key
  // the zero call count would prove nothing.
  counting.SetSortBy("name");
  JsonSorter sorter(counting);
  for (int offset : {0, 3, 7, 100}) {
    Json::Value result = vorn_test::ParseJson(R"({"keep": true})");
    ASSERT_EQ(0, sorter.SortAndFilterJsonByKey(result, "clients", items, offset, 0));
    // With limit 0 "total" counts the whole list, 7 at any offset, and neither "clients" nor
    // "offset" is written. The texts are compared because the parsed 7 is signed and the stored
    // one unsigned, which == would treat as different.
    EXPECT_EQ(vorn_test::ParseJson(R"({"keep": true, "total": 7})").toStyledString(),
              result.toStyledString());
    EXPECT_EQ(Json::uintValue, result["total"].type());
  }
  EXPECT_EQ(0, counting.calls);
}

TEST_F(JsonSorterTest, EmptyList) {
  JsonCompare c;
  c.SetSortBy("name");
  JsonSorter sorter(c);
  Json::Value result;
  ASSERT_EQ(0, sorter.SortAndFilterJsonByKey(result, "clients", {}, 0, -1));
  Json::Value want(Json::objectValue);
  want["clients"] = Json::Value(Json::arrayValue);
  // Unsigned for "total" and signed for "offset", since the comparison below also looks at the
  // types.
  want["total"] = Json::Value(0u);
  want["offset"] = 0;
  EXPECT_EQ(want, result);
  // Starts again from null so that members left by the first call can't hide what limit 0 writes:
  // "total" and nothing else.
  result = Json::Value();
  ASSERT_EQ(0, sorter.SortAndFilterJsonByKey(result, "clients", {}, 0, 0));
  EXPECT_EQ(Json::Value(0u), result["total"]);
  EXPECT_EQ(1u, result.size());
}

TEST_F(JsonSorterTest, SortsBeforePaging) {
  const std::vector<Json::Value> items = Named({"d", "B", "a", "C", "e"});
  JsonCompare c;
  JsonSorter sorter(c);
  c.SetSortBy("name");
  c.SetSortDecreasing(true);
  Json::Value result;
  ASSERT_EQ(0, sorter.SortAndFilterJsonByKey(result, "page", items, 1, 2));
  // Sorted in decreasing order the list is e, d, C, B, a, and offset 1 with limit 2 takes d and C.
  // Paging first would have taken B and a.
  EXPECT_EQ((std::vector<std::string>{"d", "C"}), Names(result["page"]));
  EXPECT_EQ(2u, result["total"].asUInt());
  EXPECT_EQ(1, result["offset"].asInt());
}

}  // namespace

// KeyPrefix: wherever two prefixes differ they must order their keys as the
// full comparison does, so that a sort that looks at prefixes first puts
// keys in exactly the order (and, for equal keys, the same arrangement) of a
// sort by the full comparison.
#include "registry/key_prefix.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <json/json.h>

#include "common/json_sorter.h"
#include "harness/harness.h"

namespace {

using VORN_TEV::BytePrefix;
using VORN_TEV::ComparePrefixes;
using VORN_TEV::KeyPrefix;
using VORN_TEV::TextPrefix;

// Keys around the edges that a prefix can get wrong: case, the bytes between
// 'Z' and 'a', bytes above 0x7f, embedded NULs, and keys that agree on
// their first 16 bytes or end there.
std::vector<std::string> TrickyKeys() {
  using std::string;
  return {"",
          "a",
          "A",
          "ab",
          "aB",
          "Y",
          "Z",
          "[",
          "\\",
          "]",
          "^",
          "_",
          "`",
          "z",
          "{",
          "@",
          "\x7f",
          "\x80",
          "\xff",
          string("\0", 1),
          string("a\0", 2),
          string("a\0b", 3),
          string("abc\0def", 7),
          "abc",
          "0123456789abcde",
          "0123456789abcdef",
          "0123456789ABCDEF",
          "0123456789abcdeF",
          "0123456789abcdef_",
          "0123456789abcdefg",
          "0123456789ABCDEFG",
          "0123456789abcdefgh",
          string("0123456789abcdef\0z", 18),
          string("0123456789abcde\0", 16),
          "01234567",
          "01234567X",
          "01234567x",
          "workstation-1234",
          "Workstation-1234",
          "workstation-12345",
          "WORKSTATION-12345",
          "workstation-12346",
          "workstation-1234_",
          "workstation-1234[",
          "abcdefghijklmnopqrstuvwxyz0123456789",
          "abcdefghijklmnopqrstuvwxyz0123456788",
          "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"};
}

int Sign(int v) { return (v > 0) - (v < 0); }

// The order of list's "name" and "id" sorts: the sorter's own comparison
// of two records holding the texts.
int TextOrder(const std::string& a, const std::string& b) {
  VORN_TEV::JsonCompare criterion;
  criterion.SetSortBy("k");
  Json::Value ra(Json::objectValue);
  Json::Value rb(Json::objectValue);
  ra["k"] = Json::Value(a.data(), a.data() + a.size());
  rb["k"] = Json::Value(b.data(), b.data() + b.size());
  if (criterion.Compare(ra, rb)) return -1;
  return criterion.Compare(rb, ra) ? 1 : 0;
}

int ByteOrder(const std::string& a, const std::string& b) {
  return Sign(std::string_view(a).compare(b));
}

class KeyPrefixTest : public vorn_test::IsolatedTest {};

TEST_F(KeyPrefixTest, DifferingPrefixesOrderAsTheKeys) {
  const std::vector<std::string> keys = TrickyKeys();
  for (const std::string& a : keys) {
    for (const std::string& b : keys) {
      const int text = ComparePrefixes(TextPrefix(a), TextPrefix(b));
      if (text != 0) {
        EXPECT_EQ(TextOrder(a, b), Sign(text)) << '"' << a << "\" \"" << b << '"';
      }
      const int bytes = ComparePrefixes(BytePrefix(a), BytePrefix(b));
      if (bytes != 0) {
        EXPECT_EQ(ByteOrder(a, b), Sign(bytes)) << '"' << a << "\" \"" << b << '"';
      }
    }
  }
}

TEST_F(KeyPrefixTest, EqualPrefixesOnlyWhereTheFirstBytesAgree) {
  // Keys that differ within their first 16 bytes must not share a prefix,
  // or the prefix would settle nothing.
  EXPECT_NE(0, ComparePrefixes(TextPrefix("workstation-1234"), TextPrefix("workstation-1235")));
  EXPECT_NE(0, ComparePrefixes(BytePrefix("0123456789abcdeF"), BytePrefix("0123456789abcdef")));
  EXPECT_EQ(0, ComparePrefixes(TextPrefix("0123456789abcdef"), TextPrefix("0123456789ABCDEFG")));
  EXPECT_EQ(0, ComparePrefixes(TextPrefix("a"), TextPrefix(std::string("a\0b", 3))));
}

// The way list sorts: prefixes first, the full comparison when they are
// equal. On the same input order std::sort must then give exactly what it
// gives with the full comparison alone, equal keys included.
TEST_F(KeyPrefixTest, SortWithPrefixesMatchesTheFullComparison) {
  std::vector<std::string> keys = TrickyKeys();
  const size_t distinct = keys.size();
  for (size_t i = 0; i < distinct; ++i) keys.push_back(keys[i]);  // equal keys too
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::shuffle(keys.begin(), keys.end(), rng);
    for (const bool decreasing : {false, true}) {
      std::vector<size_t> plain(keys.size());
      for (size_t i = 0; i < plain.size(); ++i) plain[i] = i;
      std::vector<size_t> prefixed = plain;
      std::sort(plain.begin(), plain.end(), [&](size_t a, size_t b) {
        const int c = TextOrder(keys[a], keys[b]);
        return decreasing ? c > 0 : c < 0;
      });
      std::sort(prefixed.begin(), prefixed.end(), [&](size_t a, size_t b) {
        int c = ComparePrefixes(TextPrefix(keys[a]), TextPrefix(keys[b]));
        if (c == 0) c = TextOrder(keys[a], keys[b]);
        return decreasing ? c > 0 : c < 0;
      });
      EXPECT_EQ(plain, prefixed);
    }
    std::vector<size_t> plain(keys.size());
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = i;
    std::vector<size_t> prefixed = plain;
    std::sort(plain.begin(), plain.end(),
              [&](size_t a, size_t b) { return ByteOrder(keys[a], keys[b]) < 0; });
    std::sort(prefixed.begin(), prefixed.end(), [&](size_t a, size_t b) {
      const int c = ComparePrefixes(BytePrefix(keys[a]), BytePrefix(keys[b]));
      return c != 0 ? c < 0 : ByteOrder(keys[a], keys[b]) < 0;
    });
    EXPECT_EQ(plain, prefixed);
  }
}

}  // namespace

// vorn_support::TaggedIndex: every position found under its key, equal keys
// refused, through growth, full capacity and hashes that collide.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/tagged_index.h"

namespace {

using vorn_support::TaggedIndex;

// A table of keys indexed as its owners index theirs; `hash_of` lets a case
// make every key collide.
struct Table {
  std::vector<std::string> keys;
  std::vector<size_t> hashes;
  TaggedIndex index;
  std::function<size_t(const std::string&)> hash_of;

  uint32_t Find(const std::string& key) const {
    return index.Find(hash_of(key), [&](uint32_t at) { return keys[at] == key; });
  }
  // Adds `key` unless present, growing as ClientTable does; its position.
  uint32_t Add(const std::string& key) {
    const size_t hash = hash_of(key);
    const uint32_t found = index.Find(hash, [&](uint32_t at) { return keys[at] == key; });
    if (found != TaggedIndex::kNone) return found;
    keys.push_back(key);
    hashes.push_back(hash);
    if (keys.size() > index.capacity()) {
      index.Reset(keys.size() * 2);
      for (uint32_t i = 0; i < keys.size(); ++i) index.Place(i, hashes[i]);
    } else {
      index.Place(static_cast<uint32_t>(keys.size() - 1), hash);
    }
    return static_cast<uint32_t>(keys.size() - 1);
  }
};

TEST(TaggedIndexTest, FindsEveryPositionAndRefusesEqualKeys) {
  struct Case {
    const char* what;
    size_t count;
    std::function<size_t(const std::string&)> hash_of;
  };
  const Case cases[] = {
      {"std::hash, through many growths", 20000, std::hash<std::string>()},
      {"every key under one hash", 300,
       [](const std::string&) { return size_t{0x9e3779b97f4a7c15}; }},
      {"hashes equal in their low bits, tags differ", 2000,
       [](const std::string& k) { return std::hash<std::string>()(k) << 40; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Table t;
    t.hash_of = c.hash_of;
    EXPECT_EQ(TaggedIndex::kNone, t.Find("k0"));
    for (size_t i = 0; i < c.count; ++i) ASSERT_EQ(i, t.Add("k" + std::to_string(i)));
    for (size_t i = 0; i < c.count; ++i) ASSERT_EQ(i, t.Find("k" + std::to_string(i)));
    EXPECT_EQ(TaggedIndex::kNone, t.Find("absent"));
    EXPECT_EQ(7u, t.Add("k7"));
    EXPECT_EQ(c.count, t.keys.size());
  }
}

TEST(TaggedIndexTest, InsertFillsCapacityAndReportsTheTwin) {
  // Capacity is at least what Reset asked for, and every position up to it
  // fits its slot (the position bits follow the capacity, not the request).
  for (size_t asked : {0u, 1u, 5u, 8u, 9u, 1000u}) {
    SCOPED_TRACE(asked);
    TaggedIndex index;
    index.Reset(asked);
    ASSERT_GE(index.capacity(), asked);
    std::vector<std::string> keys;
    std::hash<std::string> hasher;
    for (uint32_t i = 0; i < index.capacity(); ++i) {
      keys.push_back("name" + std::to_string(i));
      const std::string& key = keys.back();
      ASSERT_EQ(TaggedIndex::kNone,
                index.Insert(i, hasher(key), [&](uint32_t at) { return keys[at] == key; }));
    }
    for (uint32_t i = 0; i < keys.size(); ++i) {
      const std::string& key = keys[i];
      EXPECT_EQ(i, index.Find(hasher(key), [&](uint32_t at) { return keys[at] == key; }));
    }
    if (!keys.empty()) {
      const std::string twin = keys.back();
      EXPECT_EQ(keys.size() - 1,
                index.Insert(0, hasher(twin), [&](uint32_t at) { return keys[at] == twin; }));
    }
    index.Clear();
    EXPECT_EQ(0u, index.capacity());
    EXPECT_EQ(TaggedIndex::kNone, index.Find(hasher("name0"), [](uint32_t) { return true; }));
  }
}

}  // namespace

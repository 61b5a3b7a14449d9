// String hashes, string lists, the formatter, fault injection and the
// live-resource counters.

#include <errno.h>
#include <stddef.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/vlibc.h"
#include "platform/vlibc/section_file.h"
#include "platform/vlibc_debug.h"
#include "platform/vlibc_test_util.h"

namespace {

using vlibc_test::FileTest;
using vlibc_test::kTemplate;
using vlibc_test::Pairs;

// Drives the string list, the string hash, the formatter and the live-resource counters through
// their C calls, then makes those same calls fail on demand. Storing calls take the address of the
// list or hash pointer, so each test goes on with the pointer they leave behind. Tests that need a
// registry file build on FileTest. FaultTest wraps one call of every injectable operation in a
// single function, so that its tests can run the same arm, call and count sequence over all of
// them.
class ContainersTest : public vorn_test::IsolatedTest {};

// The item pointers sit inside the record itself, right after its header, and not behind a further
// pointer. Moving either field breaks a caller that reads by offset, even if everything here still
// compiles.
TEST_F(ContainersTest, ListRecordLayout) {
  EXPECT_EQ(offsetof(VLIBC_SZLIST, count), 4u);
  EXPECT_EQ(offsetof(VLIBC_SZLIST, items), 24u);
  VLIBC_SZLIST* list = VLIBCSzListAlloc(1024);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(VLIBCSzListAdd(&list, "first"), 0);
  ASSERT_EQ(VLIBCSzListAdd(&list, "second"), 0);
  // Read the way the module does: by word offsets into the record.
  const int32_t* words = reinterpret_cast<const int32_t*>(list);
  // Word 1 is byte 4, the count. Word 6 is byte 24, where the item pointers begin.
  EXPECT_EQ(words[1], 2);
  char* const* items = reinterpret_cast<char* const*>(words + 6);
  EXPECT_STREQ(items[0], "first");
  EXPECT_STREQ(items[1], "second");
  VLIBCSzListFree(list);
}

TEST_F(ContainersTest, ListGrowsAndKeepsItsItems) {
  VLIBC_SZLIST* list = VLIBCSzListAlloc(1024);
  ASSERT_NE(list, nullptr);
  const int kItems = 5000;  // several reallocations past the hint
  for (int i = 0; i < kItems; ++i) {
    std::string item = "item" + std::to_string(i);
    // Passes &list because the items are part of the record: growing it can move the whole block,
    // and a copy of the old pointer must not be used afterwards.
    ASSERT_EQ(VLIBCSzListAdd(&list, item.c_str()), 0);
    ASSERT_EQ(list->count, i + 1);
  }
  EXPECT_GE(list->capacity, kItems);
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(list->items[i], "item" + std::to_string(i));
  // A null item is refused with a negative result and leaves the count as it was.
  EXPECT_LT(VLIBCSzListAdd(&list, nullptr), 0);
  EXPECT_EQ(list->count, kItems);
  VLIBCSzListFree(list);
}

TEST_F(ContainersTest, ListItemsAreCopies) {
  VLIBC_SZLIST* list = VLIBCSzListAlloc(1);
  ASSERT_NE(list, nullptr);
  char buf[] = "abc";
  ASSERT_EQ(VLIBCSzListAdd(&list, buf), 0);
  // If the list had kept the caller's pointer, this write would turn its item into "xbc".
  buf[0] = 'x';
  EXPECT_STREQ(list->items[0], "abc");
  VLIBCSzListFree(list);
}

// An enumeration's items belong to its list, like added ones: they outlive
// the version they were read from, may be written to without changing what
// another enumeration lists, and mix with items added afterwards. Freeing,
// clearing by a new enumeration and failing all give everything back (the
// leak checks of the sanitizer build see it).
TEST_F(FileTest, EnumeratedItemsAreTheListsOwn) {
  // Four sections, one with an empty name, which is listed like the others.
  Put("[A]\n[BB]\n[]\n[CCC]\n");
  VLIBC_SZLIST* list = VLIBCSzListAlloc(1);
  ASSERT_NE(list, nullptr);
  // Must be gone after the enumeration, which replaces what the list holds: the count below is 4,
  // not 5.
  ASSERT_EQ(VLIBCSzListAdd(&list, "before"), 0);
  ASSERT_EQ(VLIBCFileEnumSection(path_.c_str(), &list), 0);
  ASSERT_EQ(list->count, 4);
  list->items[1][0] = 'x';  // the caller's to write
  ASSERT_EQ(VLIBCSzListAdd(&list, "after"), 0);
  // Brings the list to 4 + 1 + 100 = 105 items from a size hint of 1, so enumerated and added
  // items go through growth together.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(VLIBCSzListAdd(&list, "more"), 0);
  Put("[Z]\n");  // the version it was read from is gone from the cache
  int rc = 0;
  EXPECT_EQ(Names(&rc), std::vector<std::string>{"Z"});
  // Copies the items while the list still owns them; the next enumeration clears them.
  std::vector<std::string> items(list->items, list->items + list->count);
  EXPECT_EQ(std::vector<std::string>(items.begin(), items.begin() + 5),
            (std::vector<std::string>{"A", "xB", "", "CCC", "after"}));
  ASSERT_EQ(VLIBCFileEnumSection(path_.c_str(), &list), 0);  // clears it first
  EXPECT_EQ(std::vector<std::string>(list->items, list->items + list->count),
            std::vector<std::string>{"Z"});
  Put("broken\n");
  // A text that does not parse empties the list as well: the "Z" of the previous enumeration must
  // not be left for a caller that misses the error.
  EXPECT_LT(VLIBCFileEnumSection(path_.c_str(), &list), 0);
  EXPECT_EQ(list->count, 0);
  VLIBCSzListFree(list);
}

TEST_F(ContainersTest, HashStoresOverwritesAndKeepsFirstStoreOrder) {
  VLIBC_SZHASH* hash = VLIBCSzHashAlloc(1024);
  ASSERT_NE(hash, nullptr);
  EXPECT_EQ(VLIBCSzHashGetValue(hash, "a"), nullptr);
  // Stores b, a, b and the empty key: three pairs, because the second store of b replaces the
  // value at position 0 and does not move b to the end.
  ASSERT_EQ(VLIBCSzHashSetValue(&hash, "b", "1"), 0);
  ASSERT_EQ(VLIBCSzHashSetValue(&hash, "a", "2"), 0);
  ASSERT_EQ(VLIBCSzHashSetValue(&hash, "b", "3"), 0);
  // An empty key and an empty value are valid, unlike the null ones refused further down.
  ASSERT_EQ(VLIBCSzHashSetValue(&hash, "", ""), 0);
  EXPECT_EQ(VLIBCSzHashCount(hash), 3);
  EXPECT_STREQ(VLIBCSzHashGetValue(hash, "b"), "3");
  EXPECT_STREQ(VLIBCSzHashGetValue(hash, "a"), "2");
  EXPECT_STREQ(VLIBCSzHashGetValue(hash, ""), "");
  EXPECT_EQ(VLIBCSzHashGetValue(hash, "B"), nullptr);  // case-sensitive
  const char* k = nullptr;
  const char* v = nullptr;
  ASSERT_EQ(VLIBCSzHashGetAt(hash, 0, &k, &v), 0);
  EXPECT_STREQ(k, "b");
  EXPECT_STREQ(v, "3");
  ASSERT_EQ(VLIBCSzHashGetAt(hash, 1, &k, &v), 0);
  EXPECT_STREQ(k, "a");
  // With three pairs the valid positions are 0 to 2, so the count itself is already out of range.
  EXPECT_LT(VLIBCSzHashGetAt(hash, 3, &k, &v), 0);
  EXPECT_LT(VLIBCSzHashGetAt(hash, -1, &k, &v), 0);
  EXPECT_LT(VLIBCSzHashSetValue(&hash, nullptr, "x"), 0);
  EXPECT_LT(VLIBCSzHashSetValue(&hash, "x", nullptr), 0);

  // Takes the pointer by value: the hash is emptied but stays allocated, and the stores below
  // reuse it.
  VLIBCHashRemoveAll(hash);
  EXPECT_EQ(VLIBCSzHashCount(hash), 0);
  EXPECT_EQ(VLIBCSzHashGetValue(hash, "a"), nullptr);
  ASSERT_EQ(VLIBCSzHashSetValue(&hash, "a", "again"), 0);
  EXPECT_STREQ(VLIBCSzHashGetValue(hash, "a"), "again");
  VLIBCSzHashFree(hash);
}

// Emptying and refilling across the sizes where the hash switches between
// linear search and its index: no pair of an earlier fill shows through,
// every key of the current one is found, in first-store order.
TEST_F(ContainersTest, HashRefillsAcrossSizesSeeOnlyTheCurrentPairs) {
  VLIBC_SZHASH* hash = VLIBCSzHashAlloc(1024);
  ASSERT_NE(hash, nullptr);
  // Small fills after large ones (8 after 100, 9 after 2000) would expose index entries left from
  // the larger fill; 8 next to 9 and the empty fills cover the edges.
  const int sizes[] = {0, 1, 8, 9, 3, 100, 8, 0, 2000, 9, 1};
  int fill = 0;
  for (int n : sizes) {
    SCOPED_TRACE("fill " + std::to_string(fill) + " of " + std::to_string(n) + " pairs");
    VLIBCHashRemoveAll(hash);
    // Gives each fill keys of its own, so a hit on an earlier key can only be a leftover. Fill 2,
    // for example, stores f2-0 to f2-7 with the values vf2-0 to vf2-7.
    const std::string tag = "f" + std::to_string(fill) + "-";
    for (int i = 0; i < n; ++i) {
      const std::string k = tag + std::to_string(i);
      ASSERT_EQ(VLIBCSzHashSetValue(&hash, k.c_str(), ("v" + k).c_str()), 0);
    }
    ASSERT_EQ(VLIBCSzHashCount(hash), n);
    for (int i = 0; i < n; ++i) {
      const std::string k = tag + std::to_string(i);
      ASSERT_STREQ(VLIBCSzHashGetValue(hash, k.c_str()), ("v" + k).c_str());
      const char* key = nullptr;
      // The value pointer may be null when just the key is wanted.
      ASSERT_EQ(VLIBCSzHashGetAt(hash, i, &key, nullptr), 0);
      ASSERT_STREQ(key, k.c_str());
    }
    // Keys of every earlier fill, and of this one past its end, are absent.
    EXPECT_EQ(VLIBCSzHashGetValue(hash, (tag + std::to_string(n)).c_str()), nullptr);
    for (int f = 0; f < fill; ++f) {
      // Looks up at most 50 keys of each earlier fill, which bounds the work after the fill of
      // 2000.
      for (int i = 0; i < std::min(sizes[f], 50); ++i) {
        const std::string k = "f" + std::to_string(f) + "-" + std::to_string(i);
        ASSERT_EQ(VLIBCSzHashGetValue(hash, k.c_str()), nullptr) << k;
      }
    }
    // Overwriting keeps the count and the order.
    if (n > 0) {
      const std::string first = tag + "0";
      ASSERT_EQ(VLIBCSzHashSetValue(&hash, first.c_str(), "new"), 0);
      EXPECT_EQ(VLIBCSzHashCount(hash), n);
      EXPECT_STREQ(VLIBCSzHashGetValue(hash, first.c_str()), "new");
    }
    ++fill;
  }
  VLIBCSzHashFree(hash);
}

// Section reads refill one hash, emptied or not in between, across the
// sizes where it switches to its index: an emptied hash holds exactly the
// section's pairs; a read into a hash that holds pairs sets its keys among
// them (replacing the values of keys it holds, in place).
TEST_F(FileTest, SectionReadsRefillAHash) {
  std::string text = "[A]\n\tk0=\"a0\"\n\tk1=\"a1\"\n\tk2=\"a2\"\n[B]\n";
  // Written from k11 down to k0, so the keys that B shares with A come in another order, and
  // twelve pairs follow a fill of three.
  for (int i = 11; i >= 0; --i)
    text += "\tk" + std::to_string(i) + "=\"b" + std::to_string(i) + "\"\n";
  text += "[C]\n\tk0=\"c0\"\n\tx=\"cx\"\n";
  Put(text);
  vlibc_test::Hash owner;
  VLIBC_SZHASH* hash = owner.get();
  // Captures the pointer by reference because the reads below get &hash and may change it. Walking
  // by position makes the comparisons check order as well as content.
  auto pairs = [&hash] {
    Pairs out;
    for (int i = 0; i < VLIBCSzHashCount(hash); ++i) {
      const char* k = nullptr;
      const char* v = nullptr;
      VLIBCSzHashGetAt(hash, i, &k, &v);
      out.emplace_back(k, v);
    }
    return out;
  };
  ASSERT_EQ(VLIBCFileGetSection(path_.c_str(), "A", &hash), 0);
  EXPECT_EQ(pairs(), (Pairs{{"k0", "a0"}, {"k1", "a1"}, {"k2", "a2"}}));
  VLIBCHashRemoveAll(hash);
  ASSERT_EQ(VLIBCFileGetSection(path_.c_str(), "B", &hash), 0);
  ASSERT_EQ(VLIBCSzHashCount(hash), 12);
  for (int i = 0; i < 12; ++i) {
    EXPECT_STREQ(VLIBCSzHashGetValue(hash, ("k" + std::to_string(i)).c_str()),
                 ("b" + std::to_string(i)).c_str());
  }
  VLIBCHashRemoveAll(hash);
  ASSERT_EQ(VLIBCFileGetSection(path_.c_str(), "C", &hash), 0);
  EXPECT_EQ(pairs(), (Pairs{{"k0", "c0"}, {"x", "cx"}}));
  // k11 came from section B, two fills back, and must not be found through an old index entry.
  EXPECT_EQ(VLIBCSzHashGetValue(hash, "k11"), nullptr);
  ASSERT_EQ(VLIBCFileGetSection(path_.c_str(), "A", &hash), 0);  // not emptied
  // The hash held k0, x. Reading A replaces the value of k0 at position 0, leaves x at position 1
  // and appends k1 and k2.
  EXPECT_EQ(pairs(), (Pairs{{"k0", "a0"}, {"x", "cx"}, {"k1", "a1"}, {"k2", "a2"}}));
  ASSERT_EQ(VLIBCFileGetSection(path_.c_str(), "B", &hash), 0);
  // B's twelve keys plus x, which B does not have: k0 to k2 are overwritten and k3 to k11 are new.
  ASSERT_EQ(VLIBCSzHashCount(hash), 13);
  EXPECT_STREQ(VLIBCSzHashGetValue(hash, "x"), "cx");
  EXPECT_STREQ(VLIBCSzHashGetValue(hash, "k0"), "b0");
  EXPECT_STREQ(VLIBCSzHashGetValue(hash, "k11"), "b11");
}

TEST_F(ContainersTest, HashValuesStayPutWhileOtherKeysAreStored) {
  VLIBC_SZHASH* hash = VLIBCSzHashAlloc(1024);
  ASSERT_NE(hash, nullptr);
  ASSERT_EQ(VLIBCSzHashSetValue(&hash, "clientID", "C1"), 0);
  // Kept across all the stores below, as a caller may do with a returned value while it stores
  // other keys.
  const char* id = VLIBCSzHashGetValue(hash, "clientID");
  for (int i = 0; i < 10000; ++i) {
    ASSERT_EQ(VLIBCSzHashSetValue(&hash, ("k" + std::to_string(i)).c_str(), "v"), 0);
  }
  // Compares addresses, not text: growth may move the hash's own tables but not a stored value.
  EXPECT_EQ(id, VLIBCSzHashGetValue(hash, "clientID"));
  EXPECT_STREQ(id, "C1");
  VLIBCSzHashFree(hash);
}

TEST_F(ContainersTest, StrGetFormats) {
  char* s = VLIBCStrGet("CLIENTID_%s", "C1");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "CLIENTID_C1");
  EXPECT_EQ(VLIBCDebugLive(VLIBC_RES_STRING), 1);
  VLIBCStrPut(s);
  // Makes a result of 100002 characters, so the formatter has to size its buffer by the result.
  std::string big(100000, 'x');
  s = VLIBCStrGet("%s-%d", big.c_str(), 7);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(s), big + "-7");
  VLIBCStrPut(s);
  // Putting null is accepted and must not lower the counter, which the next line expects at
  // exactly 0.
  VLIBCStrPut(nullptr);
  EXPECT_EQ(VLIBCDebugLive(VLIBC_RES_STRING), 0);
}

TEST_F(ContainersTest, LiveCountersFollowAllocations) {
  VLIBC_SZHASH* h1 = VLIBCSzHashAlloc(1024);
  VLIBC_SZHASH* h2 = VLIBCSzHashAlloc(1024);
  VLIBC_SZLIST* l = VLIBCSzListAlloc(1024);
  EXPECT_EQ(VLIBCDebugLive(VLIBC_RES_HASH), 2);
  EXPECT_EQ(VLIBCDebugLive(VLIBC_RES_LIST), 1);
  VLIBCSzHashFree(h1);
  EXPECT_EQ(VLIBCDebugLive(VLIBC_RES_HASH), 1);
  VLIBCSzHashFree(h2);
  VLIBCSzListFree(l);
  EXPECT_EQ(VLIBCDebugLive(VLIBC_RES_HASH), 0);
  EXPECT_EQ(VLIBCDebugLive(VLIBC_RES_LIST), 0);
  // A failed allocation counts nothing.
  VLIBCFaultArm(VLIBC_FAULT_HASH_ALLOC, 1, 0);
  // Armed for the first call, so this one returns null.
  EXPECT_EQ(VLIBCSzHashAlloc(1024), nullptr);
  EXPECT_EQ(VLIBCDebugLive(VLIBC_RES_HASH), 0);
}

// ---- fault injection ------------------------------------------------------

constexpr int kFaultKey = 0x7e570001;

// Asks for zero semaphores without the create flag, so semget finds an existing set but makes
// none; when there is none, nothing is removed.
void RemoveSemaphore(int key) {
  int id = semget(key, 0, 0);
  if (id >= 0) semctl(id, 0, IPC_RMID);
}

// Each test starts with a file holding section A with k="v", and without the test's semaphore.
class FaultTest : public FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    Put("[A]\n\tk=\"v\"\n");
    // A System V semaphore set outlives the process that made it, so it is removed before the test
    // as well as after it.
    RemoveSemaphore(kFaultKey);
  }
  void TearDown() override {
    RemoveSemaphore(kFaultKey);
    FileTest::TearDown();
  }

  // One call of `op`; true when it succeeded. Releases what it acquired.
  bool Call(VLIBC_FAULT_OP op) {
    const char* p = path_.c_str();
    switch (op) {
      case VLIBC_FAULT_HASH_ALLOC: {
        VLIBC_SZHASH* h = VLIBCSzHashAlloc(1024);
        // Also runs after an injected failure, with a null pointer.
        VLIBCSzHashFree(h);
        return h != nullptr;
      }
      case VLIBC_FAULT_LIST_ALLOC: {
        VLIBC_SZLIST* l = VLIBCSzListAlloc(1024);
        VLIBCSzListFree(l);
        return l != nullptr;
      }
      case VLIBC_FAULT_HASH_SET: {
        vlibc_test::Hash h;
        VLIBC_SZHASH* hp = h.get();
        int rc = VLIBCSzHashSetValue(&hp, "k", "v");
        // The result and the content must agree: a store that reports failure must not have left
        // the key behind.
        EXPECT_EQ(VLIBCSzHashGetValue(hp, "k") != nullptr, rc >= 0);
        return rc >= 0;
      }
      case VLIBC_FAULT_ENUM_SECTION: {
        int rc = 0;
        vlibc_test::Enum(path_, &rc);
        return rc >= 0;
      }
      case VLIBC_FAULT_GET_SECTION: {
        int rc = 0;
        vlibc_test::Get(path_, "A", &rc);
        return rc >= 0;
      }
      case VLIBC_FAULT_SET_VALUE:
        // The write operations answer a positive number on success, so 0 counts as failed here
        // too.
        return VLIBCFileSetSectionValue(p, "A", "k", NextValue().c_str(), kTemplate) > 0;
      case VLIBC_FAULT_ADD_SECTION: {
        vlibc_test::Hash h(Pairs{{"k", NextValue()}});
        return VLIBCFileAddSection(p, "A", h.get(), 0) > 0;
      }
      case VLIBC_FAULT_MODIFY_SECTION: {
        vlibc_test::Hash h(Pairs{{"k", NextValue()}});
        return VLIBCIFileModifySection(p, "A", nullptr, h.get(), 1, 0) > 0;
      }
      case VLIBC_FAULT_SEM_OPEN: {
        int s = VLIBCSemOpen(kFaultKey);
        if (s >= 0) VLIBCSemClose(s);
        return s >= 0;
      }
      case VLIBC_FAULT_STR_GET: {
        char* s = VLIBCStrGet("%s", "x");
        VLIBCStrPut(s);
        return s != nullptr;
      }
      case VLIBC_FAULT_GROUP_COMMIT: {
        // A failed commit writes nothing of the group.
        const std::string before = Text();
        const int s = VLIBCSemOpen(kFaultKey);
        // The semaphore is held from before the group begins until after its commit.
        EXPECT_EQ(VLIBCSemLock(s), 0);
        EXPECT_EQ(VLIBCFileGroupBegin(p), 0);
        // Succeeds even when the commit is armed to fail: the fault belongs to the commit, and
        // this write is part of the group until then.
        EXPECT_GT(VLIBCFileSetSectionValue(p, "A", "k", NextValue().c_str(), kTemplate), 0);
        const int rc = VLIBCFileGroupCommit();
        // Unlocks and closes whatever the commit answered, so the next call can take the semaphore
        // again.
        VLIBCSemUnlock(s);
        VLIBCSemClose(s);
        if (rc < 0) {
          EXPECT_EQ(Text(), before);
        }
        return rc == 0;
      }
      default:
        ADD_FAILURE() << "unknown op " << op;
        return false;
    }
  }

  // Gives every write a value not used before in the test, so each one changes the file.
  std::string NextValue() { return "v" + std::to_string(++writes_); }
  int writes_ = 0;
};

// A new operation needs an entry here and a case in Call(); the size check in the first test stops
// the build when the numbers differ.
const VLIBC_FAULT_OP kOps[] = {
    VLIBC_FAULT_HASH_ALLOC,   VLIBC_FAULT_LIST_ALLOC,     VLIBC_FAULT_HASH_SET,
    VLIBC_FAULT_ENUM_SECTION, VLIBC_FAULT_GET_SECTION,    VLIBC_FAULT_SET_VALUE,
    VLIBC_FAULT_ADD_SECTION,  VLIBC_FAULT_MODIFY_SECTION, VLIBC_FAULT_SEM_OPEN,
    VLIBC_FAULT_STR_GET,      VLIBC_FAULT_GROUP_COMMIT,
};

TEST_F(FaultTest, EachOpFailsOnTheNthCallOnly) {
  static_assert(std::size(kOps) == VLIBC_FAULT_OP_COUNT, "every operation is covered");
  for (VLIBC_FAULT_OP op : kOps) {
    SCOPED_TRACE(op);
    ASSERT_TRUE(Call(op));  // calls made before arming shift nothing
    // Drops the count of the call above, so counting starts at the next one.
    VLIBCFaultReset();
    ASSERT_TRUE(Call(op));
    // The 3 counts from the moment of arming, not from the last reset: the call just made is not
    // one of the three.
    VLIBCFaultArm(op, 3, 0);
    std::vector<bool> results;
    for (int i = 0; i < 6; ++i) results.push_back(Call(op));
    EXPECT_EQ(results, (std::vector<bool>{true, true, false, true, true, true}));
    // One call before arming plus six after it: arming keeps the running count, and the failed
    // call is counted too.
    EXPECT_EQ(VLIBCFaultCalls(op), 7);
    EXPECT_EQ(VLIBCFaultFired(op), 1);
    // No other operation was touched by the armed one.
    for (VLIBC_FAULT_OP other : kOps) {
      // Some operations use others on the way, as the group commit opens a semaphore and sets a
      // value, so fired faults are compared here and not calls.
      if (other != op) {
        EXPECT_EQ(VLIBCFaultFired(other), 0) << other;
      }
    }
    VLIBCFaultReset();
    EXPECT_EQ(VLIBCFaultCalls(op), 0);
    EXPECT_EQ(VLIBCFaultFired(op), 0);
  }
}

TEST_F(FaultTest, PersistentFaultFailsEveryCallFromTheNth) {
  for (VLIBC_FAULT_OP op : kOps) {
    SCOPED_TRACE(op);
    // The last argument makes the fault persistent: of five calls the first succeeds and calls 2
    // to 5 fail, which gives the four fired faults below.
    VLIBCFaultArm(op, 2, 1);
    std::vector<bool> results;
    for (int i = 0; i < 5; ++i) results.push_back(Call(op));
    EXPECT_EQ(results, (std::vector<bool>{true, false, false, false, false}));
    EXPECT_EQ(VLIBCFaultFired(op), 4);
    VLIBCFaultArm(op, 0, 0);  // disarms
    EXPECT_TRUE(Call(op));
    // Would fail the very next call, so the success below shows that the reset removed the fault
    // and did not just clear the counters.
    VLIBCFaultArm(op, 1, 1);
    VLIBCFaultReset();  // disarms too
    EXPECT_TRUE(Call(op));
  }
}

TEST_F(FaultTest, InjectedWriteFaultsLeaveTheFileAlone) {
  const std::string before = Text();
  for (VLIBC_FAULT_OP op :
       {VLIBC_FAULT_SET_VALUE, VLIBC_FAULT_ADD_SECTION, VLIBC_FAULT_MODIFY_SECTION}) {
    VLIBCFaultArm(op, 1, 0);
    EXPECT_FALSE(Call(op));
    // Compares the whole text, so a partly applied write would show as well.
    EXPECT_EQ(Text(), before);
  }
  // A failed enumeration or section read leaves nothing behind either.
  VLIBCFaultArm(VLIBC_FAULT_GET_SECTION, 1, 0);
  // Starts with a pair of its own: the failed read must neither add to the hash nor empty it.
  vlibc_test::Hash h(Pairs{{"x", "y"}});
  VLIBC_SZHASH* hp = h.get();
  EXPECT_LT(VLIBCFileGetSection(path_.c_str(), "A", &hp), 0);
  EXPECT_EQ(VLIBCSzHashCount(hp), 1);
}

TEST_F(FaultTest, InternalReaderIsNeitherCountedNorFailed) {
  // Set to fail every counted section read from the first on, so a success below means that
  // ReadSection does not pass the injection point.
  VLIBCFaultArm(VLIBC_FAULT_GET_SECTION, 1, 1);
  std::vector<std::pair<std::string, std::string>> out;
  bool found = false;
  EXPECT_EQ(vlibc::ReadSection(path_.c_str(), "A", &out, &found), 0);
  EXPECT_TRUE(found);
  EXPECT_EQ(out, (Pairs{{"k", "v"}}));
  EXPECT_EQ(VLIBCFaultCalls(VLIBC_FAULT_GET_SECTION), 0);
  // The writes do not count as hash or list operations.
  VLIBCFaultReset();
  // Whatever reading this write does for itself must leave both read counters at 0; otherwise a
  // test arming the nth read would hit a different call.
  ASSERT_TRUE(Call(VLIBC_FAULT_MODIFY_SECTION));
  EXPECT_EQ(VLIBCFaultCalls(VLIBC_FAULT_GET_SECTION), 0);
  EXPECT_EQ(VLIBCFaultCalls(VLIBC_FAULT_ENUM_SECTION), 0);
}

}  // namespace

// The read pin of an enumeration: section reads on the enumerating thread
// while its list is alive read the enumerated version, and every way a pin
// ends brings reads back to the current version of the file.

#include <stdio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/vlibc.h"
#include "platform/vlibc/file_cache.h"
#include "platform/vlibc_debug.h"
#include "platform/vlibc_test_util.h"

namespace {

using vlibc_test::FileTest;
using vlibc_test::Pairs;

const char kOld[] = "[A]\n\tk=\"old\"\n[B]\n\tk=\"b\"\n";
const char kNew[] = "[A]\n\tk=\"new, longer\"\n[C]\n\tk=\"c\"\n";

class ReadPinTest : public FileTest {
 protected:
  void TearDown() override {
    if (list_ != nullptr) VLIBCSzListFree(list_);
    list_ = nullptr;
    FileTest::TearDown();
  }

  // Replaces the file at `path` with a new inode holding `text`.
  static void Replace(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    vorn_test::WriteFile(tmp, text);
    ASSERT_EQ(rename(tmp.c_str(), path.c_str()), 0);
  }

  // Enumerates the fixture's file into list_ (the pin under test).
  void Enumerate() {
    list_ = VLIBCSzListAlloc(16);
    ASSERT_NE(list_, nullptr);
    ASSERT_EQ(VLIBCFileEnumSection(path_.c_str(), &list_), 0);
  }

  // The value of "k" in section `section` of `path`, or "<rc>" on failure.
  static std::string K(const std::string& path, const std::string& section) {
    int rc = 0;
    Pairs pairs = vlibc_test::Get(path, section, &rc);
    if (rc != 0) return "<" + std::to_string(rc) + ">";
    for (const auto& p : pairs) {
      if (p.first == "k") return p.second;
    }
    return "<no k>";
  }

  VLIBC_SZLIST* list_ = nullptr;
};

TEST_F(ReadPinTest, ReadsDuringAnEnumerationSeeTheEnumeratedVersion) {
  Put(kOld);
  Enumerate();
  const long parses = vlibc::ParseCount();
  Replace(path_, kNew);
  // The pinned version, without looking at the file: not parsed again.
  EXPECT_EQ(K(path_, "A"), "old");
  EXPECT_EQ(K(path_, "B"), "b");
  EXPECT_EQ(K(path_, "C"), "<" + std::to_string(-ENODATA) + ">");
  EXPECT_EQ(vlibc::ParseCount(), parses);

  VLIBCSzListFree(list_);
  list_ = nullptr;
  EXPECT_EQ(K(path_, "A"), "new, longer");
  EXPECT_EQ(K(path_, "C"), "c");
  EXPECT_EQ(K(path_, "B"), "<" + std::to_string(-ENODATA) + ">");
}

// Pinned reads in any order, repeated or of absent sections, find exactly
// the section named (a scan in file order is only the fast case).
TEST_F(ReadPinTest, PinnedReadsInAnyOrderFindTheNamedSection) {
  std::string text;
  for (int i = 0; i < 10; ++i) {
    text += "[S" + std::to_string(i) + "]\n\tk=\"" + std::to_string(i) + "\"\n";
  }
  Put(text);
  Enumerate();
  const char* const order[] = {"S0", "S1", "S3", "S3", "S2", "S9", "X", "S0", "S5", "S6", "", "S6"};
  for (const char* name : order) {
    SCOPED_TRACE(name);
    const bool known = name[0] == 'S';
    EXPECT_EQ(K(path_, name), known ? std::string(name + 1) : "<" + std::to_string(-ENODATA) + ">");
  }
}

// Each way a pin ends; afterwards the thread reads the current version.
TEST_F(ReadPinTest, EveryEndOfThePinBringsBackTheCurrentVersion) {
  const std::string other = std::string(vorn_test::kEtcDir) + "/other.info";
  struct Case {
    const char* what;
    std::function<void(VLIBC_SZLIST** list)> end;
  };
  const Case cases[] = {
      {"list freed",
       [](VLIBC_SZLIST** list) {
         VLIBCSzListFree(*list);
         *list = nullptr;
       }},
      {"list enumerated again, from another file",
       [&](VLIBC_SZLIST** list) { EXPECT_EQ(VLIBCFileEnumSection(other.c_str(), list), 0); }},
      {"list enumerated again, failing",
       [&](VLIBC_SZLIST** list) {
         EXPECT_LT(VLIBCFileEnumSection((other + ".missing").c_str(), list), 0);
       }},
      {"injected failure of an enumeration into the list",
       [](VLIBC_SZLIST** list) {
         VLIBCFaultArm(VLIBC_FAULT_ENUM_SECTION, 1, 0);
         EXPECT_LT(VLIBCFileEnumSection("/nowhere", list), 0);
       }},
      {"another list enumerated on the thread",
       [&](VLIBC_SZLIST**) {
         VLIBC_SZLIST* second = VLIBCSzListAlloc(16);
         EXPECT_EQ(VLIBCFileEnumSection(other.c_str(), &second), 0);
         // Checked while the second list is alive, then freed.
         EXPECT_EQ(K(path_, "A"), "new, longer");
         VLIBCSzListFree(second);
       }},
      {"set on another file",
       [&](VLIBC_SZLIST**) {
         EXPECT_GT(VLIBCFileSetSectionValue(other.c_str(), "A", "x", "1", vlibc_test::kTemplate),
                   0);
       }},
      {"add on the same file",
       [&](VLIBC_SZLIST**) {
         EXPECT_GT(Add("D", {{"k", "d"}}), 0);
       }},
      {"modify of a section the file does not hold",
       [&](VLIBC_SZLIST**) {
         EXPECT_EQ(Modify("Z", {{"k", "z"}}), 0);
       }},
      {"refused write", [&](VLIBC_SZLIST**) { EXPECT_LT(Set("A", "bad=key", "v"), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Put(kOld);
    vorn_test::WriteFile(other, "[A]\n\tk=\"other\"\n");
    Enumerate();
    Replace(path_, kNew);
    ASSERT_EQ(K(path_, "A"), "old");
    c.end(&list_);
    EXPECT_EQ(K(path_, "A"), "new, longer");
    EXPECT_EQ(K(path_, "C"), "c");
    if (list_ != nullptr) VLIBCSzListFree(list_);
    list_ = nullptr;
    VLIBCFaultReset();
  }
}

// Reads that a pin does not cover see the current version while it lives.
TEST_F(ReadPinTest, OnlyTheSamePathOnTheSameThreadIsPinned) {
  const std::string other = std::string(vorn_test::kEtcDir) + "/other.info";
  Put(kOld);
  vorn_test::WriteFile(other, "[A]\n\tk=\"other\"\n");
  Enumerate();
  Replace(path_, kNew);
  Replace(other, "[A]\n\tk=\"other, replaced\"\n");

  std::string on_thread;
  std::thread([&] { on_thread = K(path_, "A"); }).join();
  EXPECT_EQ(on_thread, "new, longer");
  EXPECT_EQ(K(other, "A"), "other, replaced");
  // The same file under another spelling of its path.
  EXPECT_EQ(K(std::string(vorn_test::kEtcDir) + "//test.info", "A"), "new, longer");
  // None of these ended the pin.
  EXPECT_EQ(K(path_, "A"), "old");
}

TEST_F(ReadPinTest, PinEndsWhenTheListIsFreedOnAnotherThread) {
  Put(kOld);
  Enumerate();
  Replace(path_, kNew);
  ASSERT_EQ(K(path_, "A"), "old");
  VLIBC_SZLIST* handed = list_;
  list_ = nullptr;
  std::thread([handed] { VLIBCSzListFree(handed); }).join();
  EXPECT_EQ(K(path_, "A"), "new, longer");
  EXPECT_EQ(VLIBCDebugLive(VLIBC_RES_LIST), 0);
}

// The enumerating thread ends before its list is freed: the thread's
// reference goes with it, the list's with the free (LSan checks the rest).
TEST_F(ReadPinTest, ListOutlivesTheEnumeratingThread) {
  Put(kOld);
  VLIBC_SZLIST* list = VLIBCSzListAlloc(16);
  ASSERT_NE(list, nullptr);
  std::thread([&] { EXPECT_EQ(VLIBCFileEnumSection(path_.c_str(), &list), 0); }).join();
  Replace(path_, kNew);
  EXPECT_EQ(K(path_, "A"), "new, longer");  // this thread was never pinned
  ASSERT_EQ(list->count, 2);
  VLIBCSzListFree(list);
}

// The caller grows the pinned list (realloc may move it): the pin moves
// along, still reads the enumerated version and ends with the free.
TEST_F(ReadPinTest, PinSurvivesTheListsGrowth) {
  Put(kOld);
  Enumerate();
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(VLIBCSzListAdd(&list_, "extra"), 0);
  ASSERT_EQ(list_->count, 1002);
  Replace(path_, kNew);
  EXPECT_EQ(K(path_, "A"), "old");
  VLIBCSzListFree(list_);
  list_ = nullptr;
  EXPECT_EQ(K(path_, "A"), "new, longer");
}

// Many threads each scan while another replaces the file: every scan reads
// one whole version, never a mix, and no scan fails however many
// replacements pass while it reads (a reader that held the old file open
// read it whole).
TEST_F(ReadPinTest, EachScanReadsOneVersion) {
  auto text = [](int v) {
    std::string t;
    for (int s = 0; s < 50; ++s) {
      t += "[S" + std::to_string(s) + "]\n\tk=\"" + std::to_string(v) + "\"\n";
    }
    return t;
  };
  Put(text(0));
  std::atomic<bool> stop{false};
  std::atomic<long> mixed{0};
  std::atomic<long> scans{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        VLIBC_SZLIST* list = VLIBCSzListAlloc(16);
        if (list == nullptr || VLIBCFileEnumSection(path_.c_str(), &list) != 0) {
          ++mixed;
          VLIBCSzListFree(list);
          continue;
        }
        std::string first;
        for (int i = 0; i < list->count; ++i) {
          const std::string k = K(path_, list->items[i]);
          if (i == 0) first = k;
          if (k != first) ++mixed;
        }
        VLIBCSzListFree(list);
        ++scans;
      }
    });
  }
  // At least 200 replacements, and on until the readers have scanned
  // meanwhile: on a loaded machine they may not have run at all by the
  // 200th (bounded, so that readers that never run fail the test).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int v = 1; v <= 200 || (scans.load() < 8 && std::chrono::steady_clock::now() < give_up);
       ++v) {
    Replace(path_, text(v));
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_GT(scans.load(), 0);
}

}  // namespace

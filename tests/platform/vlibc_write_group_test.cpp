// Write groups of the core utility library: a group's writes leave the same
// bytes as the same writes made one by one, reach the file only at the
// commit and as one replacement, are seen by the holder alone until then,
// and a writer that changed the file meanwhile is never overwritten.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/vlibc.h"
#include "platform/vlibc/atomic_file.h"
#include "platform/vlibc/file_cache.h"
#include "platform/vlibc_test_util.h"
#include "testkit/child.h"
#include "testkit/files.h"

namespace {

using vlibc_test::FileTest;
using vlibc_test::Pairs;

constexpr int kKey = 0x5e1f0001;

// One write of a sequence: set (key, value), add or modify (pairs).
struct Op {
  enum Kind { kSet, kAdd, kModify } kind;
  std::string section;
  Pairs pairs;  // kSet: one pair
};

// Everything a reader sees of a file: every section's name and pairs.
std::vector<std::pair<std::string, Pairs>> View(const std::string& path, int* rc) {
  std::vector<std::pair<std::string, Pairs>> view;
  for (const std::string& name : vlibc_test::Enum(path, rc)) {
    if (*rc != 0) return view;
    view.emplace_back(name, vlibc_test::Get(path, name, rc));
  }
  return view;
}

class WriteGroupTest : public FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    sem_ = VLIBCSemOpen(kKey);
    ASSERT_GT(sem_, 0);
  }
  void TearDown() override {
    VLIBCSemClose(sem_);
    FileTest::TearDown();
  }
  int Run(const std::string& path, const Op& op) {
    vlibc_test::Hash hash(op.pairs);
    switch (op.kind) {
      case Op::kSet:
        return VLIBCFileSetSectionValue(path.c_str(), op.section.c_str(), op.pairs[0].first.c_str(),
                                        op.pairs[0].second.c_str(), vlibc_test::kTemplate);
      case Op::kAdd:
        return VLIBCFileAddSection(path.c_str(), op.section.c_str(), hash.get(), 0);
      case Op::kModify:
        return VLIBCIFileModifySection(path.c_str(), op.section.c_str(), nullptr, hash.get(), 1, 0);
    }
    return -1;
  }
  // Opens a group on path_ under a lock of the test's semaphore.
  void Begin() {
    ASSERT_EQ(VLIBCSemLock(sem_), 0);
    ASSERT_EQ(VLIBCFileGroupBegin(path_.c_str()), 0);
  }
  int CommitAndUnlock() {
    const int rc = VLIBCFileGroupCommit();
    EXPECT_EQ(VLIBCSemUnlock(sem_), 0);
    return rc;
  }
  int sem_ = -1;
};

// Each sequence runs once write by write on one file and once in a group on
// another with the same bytes: the results, what the holder reads after
// each write, and the final bytes are the same.
TEST_F(WriteGroupTest, AGroupLeavesTheBytesOfTheSameWritesMadeOneByOne) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Op> ops;
  };
  const std::vector<Case> cases = {
      {"unpair two shares",
       "# head\n[P]\n\tclientID=\"m\"\n[SHARE_a]\n\tRunningID=\"x\"\n\tCompleteID=\"1\"\n"
       "[SHARE_b]\n\tCompleteID=\"2\"\n; between\n\tRunningID=\"x\"\n\n",
       {{Op::kSet, "SHARE_a", {{"RunningID", ""}}},
        {Op::kSet, "SHARE_a", {{"CompleteID", ""}}},
        {Op::kSet, "SHARE_b", {{"RunningID", ""}}},
        {Op::kSet, "SHARE_b", {{"CompleteID", ""}}}}},
      {"new keys after the last value line, a section without one",
       "[A]\n\tk=\"1\"\n# c\n[B]\n\n[C]\n\tz=\"9\"",
       {{Op::kSet, "A", {{"n", "2"}}},
        {Op::kSet, "A", {{"m", "3"}}},
        {Op::kSet, "A", {{"n", "4"}}},
        {Op::kSet, "B", {{"b", "5"}}},
        {Op::kSet, "C", {{"y", "8"}}},
        {Op::kSet, "missing", {{"k", "v"}}}}},
      {"sections added after a last line without a newline",
       "[A]\n\tk=\"1\"",
       {{Op::kAdd, "N", {{"a", "1"}, {"b", "2"}}},
        {Op::kSet, "A", {{"k", "2"}}},
        {Op::kSet, "N", {{"c", "3"}}},
        {Op::kAdd, "A", {{"k", "3"}, {"j", "4"}}},
        {Op::kAdd, "M", {}},
        {Op::kModify, "N", {{"c", "4"}}}}},
      {"removed keys, then new ones",
       "[S]\n\tA=\"1\"\n# c\n\tB=\"2\"\n[T]\n\tx=\"1\"\n",
       {{Op::kSet, "S", {{"C", "3"}}},
        {Op::kModify, "S", {{"A", "1"}, {"C", "3"}}},
        {Op::kSet, "S", {{"D", "4"}}},
        {Op::kModify, "S", {{"D", "5"}}},
        {Op::kSet, "S", {{"E", "6"}}}}},
      {"a file of one comment without a newline",
       "# only",
       {{Op::kAdd, "A", {{"k", "v"}}}, {Op::kAdd, "B", {}}}},
      {"an empty file", "", {{Op::kSet, "A", {{"k", "v"}}}, {Op::kAdd, "A", {{"k", "v"}}}}},
      {"a malformed file", "[A]\n\tk=\"1\"\n[A]\n", {{Op::kSet, "A", {{"k", "2"}}}}},
      {"refused values", "[A]\n", {{Op::kSet, "A", {{"k", "a\nb"}}}, {Op::kAdd, "B]", {}}}},
  };
  const std::string single = std::string(vorn_test::kEtcDir) + "/single.info";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vorn_test::WriteFile(single, c.text);
    Put(c.text);
    Begin();
    for (size_t i = 0; i < c.ops.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(Run(single, c.ops[i]), Run(path_, c.ops[i]));
      int rc_single = 0;
      int rc_group = 0;
      const auto want = View(single, &rc_single);
      EXPECT_EQ(View(path_, &rc_group), want);
      EXPECT_EQ(rc_group, rc_single);
    }
    EXPECT_EQ(Text(), c.text) << "nothing reaches the file before the commit";
    EXPECT_EQ(CommitAndUnlock(), 0);
    EXPECT_EQ(Text(), vorn_test::ReadFile(single));
    // The committed version is cached as the group derived it, unparsed,
    // and reads as the file does.
    const long parses = vlibc::ParseCount();
    int rc_single = 0;
    int rc_group = 0;
    const auto group_view = View(path_, &rc_group);
    if (rc_group == 0) {
      EXPECT_EQ(parses, vlibc::ParseCount());
    }
    EXPECT_EQ(group_view, View(single, &rc_single));
    EXPECT_EQ(rc_group, rc_single);
  }
}

int g_renames = 0;
void CountRename() { ++g_renames; }

// Until the commit, other threads read the file as it was; the commit is one
// replacement; a group without a change writes nothing.
TEST_F(WriteGroupTest, PendingWritesAreTheHoldersAloneAndCommitOnce) {
  Put("[A]\n\tk=\"1\"\n[B]\n\tk=\"1\"\n");
  g_renames = 0;
  vlibc::SetBeforeRenameHookForTest(CountRename);
  Begin();
  ASSERT_EQ(Set("A", "k", "2"), 1);
  ASSERT_EQ(Set("B", "k", "2"), 1);
  ASSERT_EQ(Add("C", {{"k", "2"}}), 1);
  int rc = 0;
  EXPECT_EQ(Section("A", &rc), (Pairs{{"k", "2"}}));
  EXPECT_EQ(Names(&rc), (std::vector<std::string>{"A", "B", "C"}));
  std::vector<std::string> other_names;
  Pairs other_a;
  std::thread other([&] {
    int orc = 0;
    other_names = Names(&orc);
    other_a = Section("A", &orc);
  });
  other.join();
  EXPECT_EQ(other_names, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(other_a, (Pairs{{"k", "1"}}));
  EXPECT_EQ(CommitAndUnlock(), 0);
  EXPECT_EQ(g_renames, 1);
  EXPECT_EQ(Text(), "[A]\n\tk=\"2\"\n[B]\n\tk=\"2\"\n[C]\n\tk=\"2\"\n");

  Begin();
  ASSERT_EQ(Set("A", "k", "2"), 1);  // already so
  EXPECT_EQ(CommitAndUnlock(), 0);
  EXPECT_EQ(g_renames, 1);
  vlibc::SetBeforeRenameHookForTest(nullptr);
}

// Groups that follow each other on an unchanged file go on from the version
// the last one wrote, without reading or parsing the file again. A file that
// another writer changed between two groups is read again: its change is
// the new base. A read outside a group (of any thread) ends the run and
// finds the version last written, cached from the groups' parse.
TEST_F(WriteGroupTest, ConsecutiveGroupsGoOnFromTheVersionWritten) {
  Put("[A]\n\tk=\"1\"\n[B]\n\tk=\"1\"\n");
  Begin();
  ASSERT_EQ(Set("A", "k", "2"), 1);
  EXPECT_EQ(CommitAndUnlock(), 0);
  const long parses = vlibc::ParseCount();
  Begin();
  int rc = 0;
  EXPECT_EQ(Names(&rc), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(Section("A", &rc), (Pairs{{"k", "2"}}));
  ASSERT_EQ(Set("B", "k", "2"), 1);
  EXPECT_EQ(CommitAndUnlock(), 0);
  EXPECT_EQ(parses, vlibc::ParseCount()) << "the second group parsed the file";
  EXPECT_EQ(Text(), "[A]\n\tk=\"2\"\n[B]\n\tk=\"2\"\n");

  const std::string p = path_;
  ASSERT_EQ(vorn_test::RunInChild([p] {
              vorn_test::WriteFile(p, "[A]\n\tk=\"theirs\"\n[B]\n\tk=\"2\"\n");
              return 0;
            }),
            0);
  Begin();
  EXPECT_EQ(Section("A", &rc), (Pairs{{"k", "theirs"}}));
  ASSERT_EQ(Set("B", "k", "3"), 1);
  EXPECT_EQ(CommitAndUnlock(), 0);
  EXPECT_EQ(Text(), "[A]\n\tk=\"theirs\"\n[B]\n\tk=\"3\"\n");

  const long before_read = vlibc::ParseCount();
  Pairs other_b;
  std::thread other([&] {
    int orc = 0;
    other_b = Section("B", &orc);
  });
  other.join();
  EXPECT_EQ(other_b, (Pairs{{"k", "3"}}));
  EXPECT_EQ(before_read, vlibc::ParseCount());
}

TEST_F(WriteGroupTest, BeginAbortAndUnlock) {
  Put("[A]\n\tk=\"1\"\n");
  EXPECT_EQ(VLIBCFileGroupBegin(path_.c_str()), -EPERM) << "a group needs a lock";
  Begin();
  EXPECT_EQ(VLIBCFileGroupBegin(path_.c_str()), -EBUSY);
  ASSERT_EQ(Set("A", "k", "2"), 1);
  VLIBCFileGroupAbort();
  EXPECT_EQ(Set("A", "k", "3"), 1) << "no group: the write is made at once";
  EXPECT_EQ(Text(), "[A]\n\tk=\"3\"\n");
  // An unlock commits a group left open, before the lock goes.
  ASSERT_EQ(VLIBCFileGroupBegin(path_.c_str()), 0);
  ASSERT_EQ(Set("A", "k", "4"), 1);
  EXPECT_EQ(Text(), "[A]\n\tk=\"3\"\n");
  EXPECT_EQ(VLIBCSemUnlock(sem_), 0);
  EXPECT_EQ(Text(), "[A]\n\tk=\"4\"\n");
  EXPECT_EQ(VLIBCFileGroupCommit(), 0) << "nothing left open";
  // Writes to another file are not the group's.
  const std::string other = std::string(vorn_test::kEtcDir) + "/other.info";
  vorn_test::WriteFile(other, "[A]\n");
  Begin();
  EXPECT_EQ(VLIBCFileSetSectionValue(other.c_str(), "A", "k", "v", vlibc_test::kTemplate), 1);
  EXPECT_EQ(vorn_test::ReadFile(other), "[A]\n\tk=\"v\"\n");
  EXPECT_EQ(CommitAndUnlock(), 0);
}

// Another process changes the file without the semaphore after the group
// read it: in place, by a replacement, or by deleting it. The commit fails,
// writes nothing and leaves the other writer's change.
TEST_F(WriteGroupTest, AnotherWritersChangeFailsTheCommitAndStays) {
  struct Case {
    const char* name;
    std::function<int()> meanwhile;  // run in another process; 0 when done
    int want;
    const char* after;  // nullptr: no file
  };
  const std::string p = path_;
  const std::vector<Case> cases = {
      {"in place",
       [p] {
         vorn_test::WriteFile(p, "[A]\n\tk=\"theirs\"\n");
         return 0;
       },
       -ESTALE, "[A]\n\tk=\"theirs\"\n"},
      {"replaced",
       [p] {
         const std::string tmp = p + ".new";
         vorn_test::WriteFile(tmp, "[A]\n\tk=\"1\"\n");
         return rename(tmp.c_str(), p.c_str());
       },
       -ESTALE, "[A]\n\tk=\"1\"\n"},
      {"deleted", [p] { return unlink(p.c_str()); }, -ENOENT, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put("[A]\n\tk=\"1\"\n");
    Begin();
    ASSERT_EQ(Set("A", "k", "mine"), 1);
    ASSERT_EQ(vorn_test::RunInChild(c.meanwhile), 0);
    EXPECT_EQ(Set("A", "j", "mine too"), 1);
    EXPECT_EQ(CommitAndUnlock(), c.want);
    EXPECT_EQ(Exists(), c.after != nullptr);
    if (c.after != nullptr) {
      EXPECT_EQ(Text(), c.after);
    }
    EXPECT_EQ(
        vlibc_test::DirEntries(vorn_test::kEtcDir),
        c.after != nullptr ? std::vector<std::string>{"test.info"} : std::vector<std::string>{});
  }
}

// A writer process loops over groups of ten writes (the same generation
// into ten sections of a file of a few MB) and is killed with SIGKILL at a
// random moment of a group: the file then holds one generation in all ten,
// never a part of a group.
TEST_F(WriteGroupTest, AWriterKilledInAGroupLeavesOneWholeGroup) {
  constexpr int kSections = 10;
  constexpr int kRounds = 20;
  std::string text;
  for (int i = 0; i < kSections; ++i) {
    text += "[S" + std::to_string(i) + "]\n\tgen=\"0\"\n";
    text += "\tpad=\"" + std::string(256 * 1024, 'a' + i) + "\"\n";
  }
  Put(text);
  std::mt19937 rng(2828);
  long last = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    vorn_test::Child writer([this, last](const vorn_test::ChildPipe& done) {
      const int h = VLIBCSemOpen(kKey);
      for (long gen = last + 1;; ++gen) {
        if (VLIBCSemLock(h) != 0 || VLIBCFileGroupBegin(path_.c_str()) != 0) return 1;
        for (int i = 0; i < kSections; ++i) {
          if (Set("S" + std::to_string(i), "gen", std::to_string(gen)) != 1) return 2;
        }
        if (VLIBCFileGroupCommit() != 0 || VLIBCSemUnlock(h) != 0) return 3;
        if (!done.Send('g')) return 4;
      }
    });
    ASSERT_TRUE(writer.started());
    ASSERT_TRUE(writer.Receive(-1));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(writer.Receive(-1));
    const long group_us = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                std::chrono::steady_clock::now() - start)
                                                .count());
    usleep(static_cast<useconds_t>(rng() % static_cast<unsigned long>(group_us + 1)));
    ASSERT_EQ(writer.Kill(SIGKILL), vorn_test::ExitedBySignal(SIGKILL));
    int rc = 0;
    const std::string first = Section("S0", &rc)[0].second;
    ASSERT_EQ(rc, 0);
    for (int i = 1; i < kSections; ++i) {
      ASSERT_EQ(Section("S" + std::to_string(i), &rc)[0].second, first) << "a part of a group";
    }
    ASSERT_GT(std::stol(first), last);
    last = std::stol(first);
  }
}

}  // namespace

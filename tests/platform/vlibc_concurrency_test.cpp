// Section files under concurrency: many reader threads while a writer
// replaces the file, writer threads of one process, and writer processes
// killed with SIGKILL in the middle of a write.

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/vlibc.h"
#include "platform/vlibc/section_file.h"
#include "platform/vlibc_test_util.h"
#include "testkit/child.h"
#include "testkit/registry_text.h"

namespace {

using vlibc_test::FileTest;
using vlibc_test::Pairs;

// Readers never see a torn or older version: both keys of one write agree,
// and the generation a thread reads never goes back.
TEST_F(FileTest, ConcurrentReadersSeeWholeVersionsInOrder) {
  std::string text = "# readers\n";
  for (int i = 0; i < 500; ++i) text += "[S" + std::to_string(i) + "]\n\tk=\"v\"\n";
  text += "[Gen]\n\ta=\"0\"\n\tb=\"0\"\n";
  Put(text);
  constexpr int kWrites = 300;
  std::atomic<bool> done{false};
  std::atomic<long> reads{0};
  std::atomic<int> errors{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      long last = 0;
      while (!done.load()) {
        int rc = 0;
        Pairs gen;
        if (t % 2 == 0) {
          gen = Section("Gen", &rc);
        } else {
          std::vector<std::pair<std::string, std::string>> out;
          bool found = false;
          rc = vlibc::ReadSection(path_.c_str(), "Gen", &out, &found);
          if (!found) rc = -1;
          gen = out;
        }
        if (rc != 0 || gen.size() != 2 || gen[0].second != gen[1].second) {
          errors.fetch_add(1);
          continue;
        }
        long g = std::stol(gen[0].second);
        if (g < last) errors.fetch_add(1);
        last = g;
        if (t == 1) {
          std::vector<std::string> names = Names(&rc);
          if (rc != 0 || names.size() != 501) errors.fetch_add(1);
        }
        reads.fetch_add(1);
      }
    });
  }
  for (int i = 1; i <= kWrites; ++i) {
    ASSERT_GT(Modify("Gen", {{"a", std::to_string(i)}, {"b", std::to_string(i)}}), 0);
  }
  done.store(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_GT(reads.load(), 0);
  int rc = 0;
  EXPECT_EQ(Section("Gen", &rc), (Pairs{{"a", "300"}, {"b", "300"}}));
}

// Writers of one process do not lose one another's updates.
TEST_F(FileTest, ConcurrentWriterThreadsLoseNoUpdate) {
  Put("[S]\n");
  constexpr int kThreads = 4;
  constexpr int kKeys = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kKeys; ++i) {
        std::string key = "t" + std::to_string(t) + "_" + std::to_string(i);
        if (Set("S", key, key) != 1) failures.fetch_add(1);
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  int rc = 0;
  Pairs got = Section("S", &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(got.size(), static_cast<size_t>(kThreads * kKeys));
}

// The registry as it stands after generation `gen` of the crash loop: a few
// small sections and one key holding a value of several MB, so that a write
// spends its time writing the file, not planning its edit.
constexpr size_t kBlobSize = 4 << 20;

std::string Blob(long gen) {
  std::string blob = "gen" + std::to_string(gen) + ":";
  blob.append(kBlobSize, static_cast<char>('a' + gen % 26));
  return blob;
}

std::string Registry(long gen) {
  vorn_test::RegistryText text;
  text.Raw("# generated registry\n\n");
  for (int i = 0; i < 20; ++i) text.Share(std::to_string(i), "C" + std::to_string(i % 13), "x");
  text.Add({"Big", {{"gen", std::to_string(gen)}, {"blob", Blob(gen)}}});
  text.Raw("; tail comment\n")
      .Add({"PairedClientInfo", {{"clientID", vorn_test::kMultiSourceMarker}}});
  return text.text();
}

// The temporary files that writes left in the registry's directory.
std::vector<std::string> StrayTemporaries() {
  std::vector<std::string> stray;
  for (const std::string& name : vlibc_test::DirEntries(vorn_test::kEtcDir)) {
    if (name != "test.info") stray.push_back(name);
  }
  return stray;
}

// Reads inotify events from `fd` until the newest event read is one that
// `mask` selects and whose name begins with `prefix`: the moment when that
// event is the latest thing that happened in the directory. False on error
// or when nothing happens for ten seconds (the writer failed).
bool AwaitLatestEvent(int fd, uint32_t mask, const std::string& prefix) {
  alignas(struct inotify_event) char buf[4096];
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return false;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    const struct inotify_event* last = nullptr;
    for (char* p = buf; p < buf + n;) {
      last = reinterpret_cast<const struct inotify_event*>(p);
      p += sizeof(struct inotify_event) + last->len;
    }
    if ((last->mask & mask) != 0 && last->len > 0 &&
        std::string(last->name).rfind(prefix, 0) == 0) {
      return true;
    }
  }
}

// A writer process loops over whole-file writes and is killed with SIGKILL;
// the file then holds one complete version. Even rounds kill at a random
// moment of a whole write (reading, planning and replacing); odd rounds
// watch the directory and kill at a random moment between the creation of
// the temporary file and the time its rename took in an earlier write, so
// that kills land in the replacement itself, where a torn file could appear.
TEST_F(FileTest, WriterKilledMidWriteLeavesOneWholeVersion) {
  constexpr int kRounds = 40;
  constexpr int kNoTimeout = -1;
  const std::string kTmpPrefix = ".test.info.tmp";
  std::mt19937 rng(4242);
  long last_gen = 0;
  int mid_write[2] = {0, 0};  // per kind of round: kills that left a temporary file
  Put(Registry(0));
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const bool targeted = round % 2 == 1;
    int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, vorn_test::kEtcDir, IN_CREATE | IN_MOVED_TO), 0);
    vorn_test::Child writer([this, last_gen](const vorn_test::ChildPipe& ready) {
      vlibc_test::Hash hash;
      for (long gen = last_gen + 1;; ++gen) {
        VLIBC_SZHASH* h = hash.get();
        VLIBCSzHashSetValue(&h, "gen", std::to_string(gen).c_str());
        VLIBCSzHashSetValue(&h, "blob", Blob(gen).c_str());
        if (VLIBCIFileModifySection(path_.c_str(), "Big", nullptr, h, 1, 0) != 1) return 1;
        if (!ready.Send('w')) return 2;  // one byte per complete write
      }
    });
    ASSERT_TRUE(writer.started());
    // The pipe's read end stays open until the writer is reaped, so only the
    // kill can end it.
    ASSERT_TRUE(writer.Receive(kNoTimeout)) << "the writer failed before its first write";
    if (targeted) {
      ASSERT_TRUE(AwaitLatestEvent(watch, IN_CREATE, kTmpPrefix));
      auto start = std::chrono::steady_clock::now();
      ASSERT_TRUE(AwaitLatestEvent(watch, IN_MOVED_TO, "test.info"));
      auto replace = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
      ASSERT_TRUE(AwaitLatestEvent(watch, IN_CREATE, kTmpPrefix));
      usleep(static_cast<useconds_t>(rng() % (replace + 1)));
    } else {
      auto start = std::chrono::steady_clock::now();
      ASSERT_TRUE(writer.Receive(kNoTimeout)) << "the writer failed before its second write";
      auto one_write = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
      ASSERT_TRUE(writer.Receive(kNoTimeout)) << "the writer failed before its third write";
      usleep(static_cast<useconds_t>(rng() % (one_write + 1)));
    }
    ASSERT_EQ(writer.Kill(SIGKILL), vorn_test::ExitedBySignal(SIGKILL))
        << "the writer stopped by itself";
    close(watch);

    const std::string text = Text();
    int rc = 0;
    Pairs big = Section("Big", &rc);
    ASSERT_EQ(rc, 0) << "the file does not parse";
    ASSERT_EQ(big.size(), 2u);
    long gen = std::stol(big[0].second);
    ASSERT_TRUE(text == Registry(gen)) << "not one complete version";
    ASSERT_GT(gen, last_gen);  // at least the first write waited for
    last_gen = gen;

    std::vector<std::string> stray = StrayTemporaries();
    ASSERT_LE(stray.size(), 1u);
    if (!stray.empty()) {
      ASSERT_EQ(stray[0].rfind(kTmpPrefix, 0), 0u) << stray[0];
      ++mid_write[targeted];
    }
    // The next write removes what the killed writer left, and leaves nothing
    // of its own (two writes, so that the text is Registry(gen) again).
    ASSERT_EQ(Set("SHARE_0", "CompleteID", "y"), 1);
    ASSERT_EQ(Set("SHARE_0", "CompleteID", "x"), 1);
    ASSERT_EQ(Text(), Registry(gen));
    EXPECT_EQ(StrayTemporaries(), std::vector<std::string>{}) << "a temporary file was left";
  }
  std::printf(
      "kills that left a temporary file (each removed by the next write): %d of %d at any "
      "moment of a write, %d of %d during the replacement\n",
      mid_write[0], kRounds / 2, mid_write[1], kRounds / 2);
  EXPECT_GE(mid_write[1], 1) << "no kill landed in the middle of a replacement";
}

}  // namespace

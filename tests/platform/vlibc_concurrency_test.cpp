// Section files under concurrency: many reader threads while a writer
// replaces the file, writer threads of one process, and writer processes
// killed with SIGKILL in the middle of a write.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/vlibc.h"
#include "platform/vlibc/section_file.h"
#include "tests/platform/vlibc_test_util.h"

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

// The registry as it stands after generation `gen` of the crash loop.
std::string Registry(long gen) {
  std::string text = "# generated registry\n\n";
  for (int i = 0; i < 1000; ++i) {
    text += "[SHARE_" + std::to_string(i) + "]\n\tRunningID=\"C" + std::to_string(i % 13) +
            "\"\n\tCompleteID=\"x\"\n";
  }
  text += "[Big]\n";
  for (int i = 0; i < 2000; ++i) {
    text += "\tkey" + std::to_string(i) + "=\"gen" + std::to_string(gen) + "\"\n";
  }
  text += "; tail comment\n[PairedClientInfo]\n\tclientID=\"TEVMULTI-SRC-SUPPORT\"\n";
  return text;
}

TEST_F(FileTest, WriterKilledMidWriteLeavesOneWholeVersion) {
  std::mt19937 rng(4242);
  long last_gen = 0;
  Put(Registry(0));
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      vlibc_test::Hash hash;
      for (long gen = last_gen + 1;; ++gen) {
        VLIBC_SZHASH* h = hash.get();
        std::string value = "gen" + std::to_string(gen);
        for (int i = 0; i < 2000; ++i) {
          VLIBCSzHashSetValue(&h, ("key" + std::to_string(i)).c_str(), value.c_str());
        }
        if (VLIBCIFileModifySection(path_.c_str(), "Big", nullptr, h, 1, 0) != 1) _exit(1);
        char b = 'w';  // one byte per complete write
        if (write(ready[1], &b, 1) != 1) _exit(2);
      }
    }
    close(ready[1]);
    // Time one write, then kill at a random moment of the next two, so the
    // kill lands anywhere in a write whatever the speed of the build.
    char b = 0;
    ASSERT_EQ(read(ready[0], &b, 1), 1) << "the writer failed before its first write";
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(read(ready[0], &b, 1), 1) << "the writer failed before its second write";
    auto one_write = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
    close(ready[0]);
    usleep(static_cast<useconds_t>(rng() % (2 * one_write + 1)));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;

    const std::string text = Text();
    int rc = 0;
    Pairs big = Section("Big", &rc);
    ASSERT_EQ(rc, 0) << "the file does not parse";
    ASSERT_EQ(big.size(), 2000u);
    long gen = std::stol(big[0].second.substr(3));
    ASSERT_EQ(text, Registry(gen)) << "not one complete version";
    ASSERT_GE(gen, last_gen + 2);  // the two timed writes at least
    last_gen = gen;
  }
}

}  // namespace

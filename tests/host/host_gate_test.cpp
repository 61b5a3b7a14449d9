// The handler gate on its own: a table of Enter/Leave/Done/Close sequences
// with the admissions and the order in which queued tasks run, and a
// hammer from many threads (never more running than slots, every queued
// task run exactly once).
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/handler_gate.h"

namespace {

using webapi_host::HandlerGate;

// Runs `ops` on one gate, one letter per step: E enters call N (numbered
// from 1), L leaves, D runs Done, C closes. The trace: R<n> run now, Q<n>
// queued, X<n> refused, L+ (slot freed) or L- (tasks wait), r<n> a queued
// task ran, C<k> close handed back k tasks.
std::string Trace(size_t slots, size_t queue, const std::string& ops) {
  HandlerGate gate(slots, queue);
  std::ostringstream out;
  int next = 0;
  for (char op : ops) {
    if (op == ' ') continue;
    if (op == 'E') {
      const int n = ++next;
      switch (gate.Enter([&out, n] { return [&out, n] { out << "r" << n << " "; }; })) {
        case HandlerGate::kRunNow:
          out << "R" << n << " ";
          break;
        case HandlerGate::kQueued:
          out << "Q" << n << " ";
          break;
        case HandlerGate::kRefused:
          out << "X" << n << " ";
          break;
      }
    } else if (op == 'L') {
      out << (gate.Leave() ? "L+ " : "L- ");
    } else if (op == 'D') {
      gate.Done();
    } else if (op == 'C') {
      out << "C" << gate.Close().size() << " ";
    }
  }
  std::string trace = out.str();
  if (!trace.empty()) trace.pop_back();
  return trace;
}

TEST(HandlerGateTest, AdmissionsAndRunOrder) {
  struct {
    size_t slots;
    size_t queue;
    const char* ops;
    const char* trace;
  } cases[] = {
      // Free slots run at once; a freed slot runs the next at once.
      {2, 0, "EEE L E", "R1 R2 X3 L+ R4"},
      // Full slots queue up to the queue's size, then refuse.
      {1, 1, "EEE", "R1 Q2 X3"},
      // Leave with tasks waiting keeps the slot, so the queue stays full
      // until Done runs them, in order, and frees the slot.
      {1, 1, "EE L E D E", "R1 Q2 L- X3 r2 R4"},
      {1, 3, "EEEE L D E", "R1 Q2 Q3 Q4 L- r2 r3 r4 R5"},
      // Each slot's Leave is its own: one freed slot with tasks waiting.
      {2, 2, "EEEE L D L", "R1 R2 Q3 Q4 L- r3 r4 L+"},
      // Close hands the waiting tasks back and refuses from then on; the
      // running handlers still leave.
      {1, 2, "EEE C E L", "R1 Q2 Q3 C2 X4 L+"},
      {2, 1, "EE C L L E", "R1 R2 C0 L+ L+ X3"},
      // Done after Close (posted before it) finds no task and frees.
      {1, 1, "EE L C D E", "R1 Q2 L- C1 X3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.trace, Trace(c.slots, c.queue, c.ops))
        << "slots " << c.slots << ", queue " << c.queue << ": " << c.ops;
  }
}

// Many threads enter at once, as the I/O threads do; each admitted
// handler and each queued task counts itself running while it runs.
TEST(HandlerGateTest, HammerNeverRunsMoreThanSlotsAndRunsEachQueuedTaskOnce) {
  constexpr size_t kSlots = 3;
  constexpr size_t kQueue = 4;
  constexpr int kThreads = 8;
  constexpr int kCallsPerThread = 3000;
  HandlerGate gate(kSlots, kQueue);
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> ran_now{0};
  std::atomic<int> refused{0};
  std::vector<std::atomic<int>> queued_runs(kThreads * kCallsPerThread);
  std::vector<std::atomic<bool>> was_queued(kThreads * kCallsPerThread);
  auto work = [&] {
    int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::yield();
    --running;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        const int id = t * kCallsPerThread + i;
        HandlerGate::Admission a = gate.Enter([&, id] {
          was_queued[id] = true;
          return [&, id] {
            work();
            ++queued_runs[id];
          };
        });
        if (a == HandlerGate::kRefused) {
          ++refused;
        } else if (a == HandlerGate::kRunNow) {
          work();
          ++ran_now;
          if (!gate.Leave()) gate.Done();
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LE(most.load(), static_cast<int>(kSlots));
  EXPECT_GT(most.load(), 0);
  int queued = 0;
  for (size_t id = 0; id < queued_runs.size(); ++id) {
    if (was_queued[id]) {
      ++queued;
      EXPECT_EQ(1, queued_runs[id].load()) << "task " << id;
    } else {
      EXPECT_EQ(0, queued_runs[id].load()) << "task " << id;
    }
  }
  EXPECT_EQ(kThreads * kCallsPerThread, ran_now.load() + queued + refused.load());
  EXPECT_EQ(0u, gate.Close().size()) << "a task was left waiting with no slot to run it";
  printf("  %d ran at once, %d queued, %d refused, at most %d running\n", ran_now.load(), queued,
         refused.load(), most.load());
}

}  // namespace

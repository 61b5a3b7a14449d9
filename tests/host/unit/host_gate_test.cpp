// The handler gate and the answer budget on their own: a table of
// Enter/Leave/Close sequences with the admissions and the order in which
// queued tasks run, with and without a budget; the budget's estimates and
// its quiet call; and a hammer from many threads (never more running than
// slots, every queued task run exactly once).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/core/server_stats.h"
#include "host/server/answer_budget.h"
#include "host/server/handler_gate.h"

namespace {

using webapi_host::AnswerBudget;
using webapi_host::HandlerGate;

// Runs `ops` on one gate (with a budget of `limit` bytes when not 0), one
// word per step: E<c> enters call N (numbered from 1) costing c, L leaves
// the oldest call that runs now, S runs the oldest task the gate started
// (it leaves its slot when done; S? when none was), F<n> gives back call n's charge, C
// closes. The trace: R<n> run now, Q<n> queued, X<n> refused, r<n> a
// started task ran, C<k> close handed back k tasks.
std::string Trace(size_t slots, size_t queue, size_t limit, const std::string& ops) {
  webapi_host::ServerStats stats;
  AnswerBudget budget(limit, &stats);
  std::deque<HandlerGate::Task> started;
  HandlerGate gate(slots, queue, limit != 0 ? &budget : nullptr,
                   [&started](HandlerGate::Task t) { started.push_back(std::move(t)); });
  budget.SetOnRelease([&gate] { gate.Wake(); });
  std::map<int, AnswerBudget::Charge> charges;
  std::deque<int> running_now;
  std::ostringstream out;
  int next = 0;
  std::istringstream words(ops);
  std::string w;
  while (words >> w) {
    const size_t arg = w.size() > 1 ? std::stoul(w.substr(1)) : 0;
    if (w[0] == 'E') {
      const int n = ++next;
      const size_t cost = arg;
      auto make = [&, n, cost] {
        return [&, n, cost] {
          out << "r" << n << " ";
          charges[n] = AnswerBudget::Charge(&budget, cost);
        };
      };
      switch (gate.Enter(cost, make)) {
        case HandlerGate::kRunNow:
          out << "R" << n << " ";
          charges[n] = AnswerBudget::Charge(&budget, cost);
          running_now.push_back(n);
          break;
        case HandlerGate::kQueued:
          out << "Q" << n << " ";
          break;
        case HandlerGate::kRefused:
          out << "X" << n << " ";
          break;
      }
    } else if (w[0] == 'L') {
      running_now.pop_front();
      gate.Leave();
    } else if (w[0] == 'S') {
      if (started.empty()) {
        out << "S? ";  // nothing was started
        continue;
      }
      HandlerGate::Task t = std::move(started.front());
      started.pop_front();
      t();
    } else if (w[0] == 'F') {
      charges[static_cast<int>(arg)].Reset();
    } else if (w[0] == 'C') {
      out << "C" << gate.Close().size() << " ";
    }
  }
  budget.SetOnRelease(nullptr);
  std::string trace = out.str();
  if (!trace.empty()) trace.pop_back();
  return trace;
}

TEST(HandlerGateTest, AdmissionsAndRunOrder) {
  struct {
    size_t slots;
    size_t queue;
    size_t limit;  // of the budget; 0: none
    const char* ops;
    const char* trace;
  } cases[] = {
      // Free slots run at once; a freed slot runs the next at once.
      {2, 0, 0, "E E E L E", "R1 R2 X3 R4"},
      // Full slots queue up to the queue's size, then refuse.
      {1, 1, 0, "E E E", "R1 Q2 X3"},
      // A leave starts the waiting tasks elsewhere, in order, each with
      // the slot it freed: the queue has room again at once.
      {1, 1, 0, "E E L E S E", "R1 Q2 Q3 r2 Q4"},
      {1, 3, 0, "E E E E L S S S E", "R1 Q2 Q3 Q4 r2 r3 r4 R5"},
      {2, 2, 0, "E E E E L L S S", "R1 R2 Q3 Q4 r3 r4"},
      // Close hands the waiting tasks back and refuses from then on.
      {1, 2, 0, "E E E C E L", "R1 Q2 Q3 C2 X4"},
      {2, 1, 0, "E E C L L E", "R1 R2 C0 X3"},
      // A task started before a close does not run after it.
      {1, 1, 0, "E E L C S E", "R1 Q2 C0 X3"},
      // The budget: a call runs when nothing is charged or its cost fits;
      // one that does not fit waits with slots free, and calls behind it
      // wait too (in order), until charges are given back.
      {4, 4, 10, "E6 E6 E1", "R1 Q2 Q3"},
      {4, 4, 10, "E6 E6 E1 F1", "R1 Q2 Q3"},
      {4, 4, 10, "E6 E6 E1 F1 S S", "R1 Q2 Q3 r2 r3"},
      {4, 4, 10, "E4 E4 E4 F1 S", "R1 R2 Q3 r3"},
      // A call larger than the whole budget runs alone.
      {4, 4, 10, "E50 E1 F1 S", "R1 Q2 r2"},
      {4, 4, 10, "E1 E50 E1 F1 S F2 S", "R1 Q2 Q3 r2 r3"},
      // Freeing a slot is not enough while the budget is spent.
      {1, 4, 10, "E8 E8 L F1 S", "R1 Q2 r2"},
      // The queue's size holds for calls waiting for the budget too.
      {4, 1, 10, "E8 E8 E8", "R1 Q2 X3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.trace, Trace(c.slots, c.queue, c.limit, c.ops))
        << "slots " << c.slots << ", queue " << c.queue << ", budget " << c.limit << ": " << c.ops;
  }
}

TEST(AnswerBudgetTest, EstimatesFromTheAnswersMade) {
  webapi_host::ServerStats stats;
  AnswerBudget budget(1000, &stats);
  const uint64_t list = AnswerBudget::RequestKey(true, "list");
  const uint64_t page = AnswerBudget::RequestKey(true, "page");
  // Before any answer a request counts as half the budget.
  EXPECT_EQ(500u, budget.Estimate(list));
  ASSERT_TRUE(budget.TryTake(1000));
  AnswerBudget::Charge charge(&budget, 1000);
  EXPECT_EQ(1000, stats.answer_memory.load());
  // Made: the charge becomes the answer's memory, the size is learnt.
  charge.Settle(list, 40, 64);
  EXPECT_EQ(64u, budget.charged());
  EXPECT_EQ(64, stats.answer_memory.load());
  EXPECT_EQ(AnswerBudget::kBuildFactor * 40, budget.Estimate(list));
  // A request not seen yet counts as the largest answer lately.
  EXPECT_EQ(AnswerBudget::kBuildFactor * 40, budget.Estimate(page));
  charge.Reset();
  EXPECT_EQ(0u, budget.charged());
  EXPECT_EQ(0, stats.answer_memory.load());
  // A GET and a POST of the same text are different requests.
  EXPECT_NE(AnswerBudget::RequestKey(false, "x"), AnswerBudget::RequestKey(true, "x"));
  // Without a limit nothing is estimated and every charge is taken.
  AnswerBudget none(0, nullptr);
  EXPECT_EQ(0u, none.Estimate(list));
  EXPECT_TRUE(none.TryTake(1 << 30));
  EXPECT_TRUE(none.TryTake(1 << 30));
}

TEST(AnswerBudgetTest, QuietAfterTheLastLargeCharge) {
  AnswerBudget budget(0, nullptr);
  int quiet = 0;
  budget.SetOnQuiet(100, [&quiet] { ++quiet; });
  {
    ASSERT_TRUE(budget.TryTake(10));
    AnswerBudget::Charge first(&budget, 10);
  }
  EXPECT_EQ(0, quiet) << "no large charge was held";
  uint64_t activity = budget.large_activity();
  ASSERT_TRUE(budget.TryTake(10));
  AnswerBudget::Charge a(&budget, 10);
  a.Settle(1, 150, 150);  // a large answer
  EXPECT_NE(activity, budget.large_activity());
  ASSERT_TRUE(budget.TryTake(10));
  AnswerBudget::Charge b(&budget, 10);
  b.Settle(2, 120, 120);  // another
  a.Reset();
  EXPECT_EQ(0, quiet) << "a large charge is still held";
  ASSERT_TRUE(budget.TryTake(10));
  AnswerBudget::Charge small(&budget, 10);
  activity = budget.large_activity();
  b.Reset();
  EXPECT_EQ(1, quiet) << "only small charges are left";
  EXPECT_NE(activity, budget.large_activity());
  activity = budget.large_activity();
  small.Reset();
  EXPECT_EQ(activity, budget.large_activity()) << "small charges are no large activity";
  ASSERT_TRUE(budget.TryTake(10));
  AnswerBudget::Charge c(&budget, 10);
  c.Reset();
  EXPECT_EQ(1, quiet) << "quiet is told once per large answer";
}

// Many threads enter at once, as the I/O threads do; started tasks run
// on a pool thread; each admitted handler and each queued task counts
// itself running while it runs, and holds its charge meanwhile.
TEST(HandlerGateTest, HammerNeverRunsMoreThanSlotsOrBudgetAndRunsEachQueuedTaskOnce) {
  constexpr size_t kSlots = 3;
  constexpr size_t kQueue = 4;
  constexpr size_t kLimit = 5;
  constexpr int kThreads = 8;
  constexpr int kCallsPerThread = 3000;
  for (bool with_budget : {false, true}) {
    SCOPED_TRACE(with_budget ? "with a budget" : "without a budget");
    AnswerBudget budget(kLimit, nullptr);
    std::mutex pool_mu;
    std::deque<HandlerGate::Task> pool;
    HandlerGate gate(kSlots, kQueue, with_budget ? &budget : nullptr, [&](HandlerGate::Task t) {
      std::lock_guard<std::mutex> lock(pool_mu);
      pool.push_back(std::move(t));
    });
    budget.SetOnRelease([&gate] { gate.Wake(); });
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> ran_now{0};
    std::atomic<int> refused{0};
    std::atomic<size_t> most_charged{0};
    std::vector<std::atomic<int>> queued_runs(kThreads * kCallsPerThread);
    std::vector<std::atomic<bool>> was_queued(kThreads * kCallsPerThread);
    auto work = [&](size_t cost) {
      AnswerBudget::Charge charge(with_budget ? &budget : nullptr, cost);
      int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      size_t charged = budget.charged();
      size_t top = most_charged.load();
      while (charged > top && !most_charged.compare_exchange_weak(top, charged)) {
      }
      std::this_thread::yield();
      --running;
    };
    std::atomic<bool> done{false};
    std::thread pool_thread([&] {
      for (;;) {
        HandlerGate::Task t;
        {
          std::lock_guard<std::mutex> lock(pool_mu);
          if (!pool.empty()) {
            t = std::move(pool.front());
            pool.pop_front();
          }
        }
        if (t) {
          t();
        } else if (done) {
          return;
        } else {
          std::this_thread::yield();
        }
      }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kCallsPerThread; ++i) {
          const int id = t * kCallsPerThread + i;
          const size_t cost = 1 + id % 3;
          HandlerGate::Admission a = gate.Enter(cost, [&, id, cost] {
            was_queued[id] = true;
            return [&, id, cost] {
              work(cost);
              ++queued_runs[id];
            };
          });
          if (a == HandlerGate::kRefused) {
            ++refused;
          } else if (a == HandlerGate::kRunNow) {
            work(cost);
            ++ran_now;
            gate.Leave();
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
    // Everything queued gets started as the last ones leave.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard<std::mutex> lock(pool_mu);
        if (pool.empty() && running == 0) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    done = true;
    pool_thread.join();
    EXPECT_LE(most.load(), static_cast<int>(kSlots));
    EXPECT_GT(most.load(), 0);
    if (with_budget) {
      EXPECT_LE(most_charged.load(), kLimit);
    }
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
    EXPECT_EQ(0u, budget.charged());
    budget.SetOnRelease(nullptr);
    printf("  %d ran at once, %d queued, %d refused, at most %d running\n", ran_now.load(), queued,
           refused.load(), most.load());
  }
}

}  // namespace

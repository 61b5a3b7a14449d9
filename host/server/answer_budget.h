// AnswerBudget: the memory that API answers take while they are made and
// while they are written, held to a limit (--answer-memory), so that a
// server's memory stays bounded whatever the number of connections.
//
// A call is charged before its handler runs, as kBuildFactor times the
// bytes of the last answer to the same request (a module's JSON tree of a
// result takes about that many times the result's text): a request not seen
// yet counts as the largest answer seen lately, and as half the limit
// before any answer was made (so a fresh server makes two answers of
// unknown size at once, not one per handler). Once made, the call's charge becomes its
// answer's memory, held until the answer is written or its connection
// ends, so answers waiting for slow readers count too. A charge is taken
// when nothing is charged or when it fits in what is left; calls that do
// not fit wait in the handler gate's queue (handler_gate.h), in order.
//
// Requests are told apart by a hash of their text (POST body or GET
// query); the sizes of the last kRemembered distinct requests are kept.
//
// Thread-safety: every member from any thread. Charge is a move-only
// value of one thread at a time.
#ifndef VORN_HOST_ANSWER_BUDGET_H_
#define VORN_HOST_ANSWER_BUDGET_H_

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <functional>
#include <mutex>
#include <string_view>

#include "host/core/answer_charge.h"

namespace webapi_host {

struct ServerStats;

class AnswerBudget final : public ChargeAccount {
 public:
  static constexpr size_t kBuildFactor = 10;
  static constexpr size_t kRemembered = 1024;

  // `limit` bytes, 0 for no limit; `stats` (may be null) gets the bytes
  // charged and the waits.
  AnswerBudget(size_t limit, ServerStats* stats);
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  size_t limit() const { return limit_; }

  // Called after every release of a charge, outside the budget's lock (the
  // handler gate's wake-up). Set before the first charge; cleared (nullptr)
  // before the budget's users go away.
  void SetOnRelease(std::function<void()> on_release);
  // Called, the same way, when less than `large` bytes stay charged after
  // a charge of `large` bytes or more was held: the server may have gone
  // quiet after large answers (the listener gives freed memory back once
  // large_activity() has not moved for a while).
  void SetOnQuiet(size_t large, std::function<void()> on_quiet);
  // Counts every taking and giving back of a charge of `large` bytes or more.
  uint64_t large_activity() const;

  static uint64_t RequestKey(bool is_post, std::string_view text);
  // The charge of request `key` before it runs.
  size_t Estimate(uint64_t key) const;

  // Takes `bytes` when nothing is charged or they fit; false otherwise.
  bool TryTake(size_t bytes);
  // Counts a call that waits for the budget.
  void NoteWait();
  size_t charged() const;

  // A charge held on the budget: given back when it is destroyed.
  using Charge = AnswerCharge;

 private:
  struct Remembered {
    uint64_t key = 0;
    size_t bytes = 0;
  };

  // Gives back `from` bytes and charges `to` instead; wakes when less is
  // charged than before.
  void Change(size_t from, size_t to) override;
  void Learn(uint64_t key, size_t bytes) override;

  const size_t limit_;
  ServerStats* const stats_;
  mutable std::mutex mu_;
  size_t charged_ = 0;
  size_t largest_ = 0;  // the largest answer lately, decaying
  bool seen_ = false;   // some answer was made
  std::array<Remembered, kRemembered> sizes_{};
  std::function<void()> on_release_;
  std::function<void()> on_quiet_;
  size_t large_ = 0;
  bool large_held_ = false;  // a large charge since the last quiet
  uint64_t large_activity_ = 0;
};

}  // namespace webapi_host

#endif  // VORN_HOST_ANSWER_BUDGET_H_

// AnswerCharge: answer memory held on an account while an answer is made
// and written, given back when the charge is destroyed. An answer carries
// its charge (http_answer.h) to the write without knowing the account; the
// server's account is its answer budget (answer_budget.h).
//
// Thread-safety: a charge is a move-only value of one thread at a time; an
// account's members may run on any thread.
#ifndef VORN_HOST_CORE_ANSWER_CHARGE_H_
#define VORN_HOST_CORE_ANSWER_CHARGE_H_

#include <stddef.h>
#include <stdint.h>

#include <utility>

namespace webapi_host {

// Where charges are held.
class ChargeAccount {
 public:
  // The answer to request `key` took `bytes` of text.
  virtual void Learn(uint64_t key, size_t bytes) = 0;
  // Gives back `from` bytes and charges `to` instead.
  virtual void Change(size_t from, size_t to) = 0;

 protected:
  ~ChargeAccount() = default;
};

class AnswerCharge {
 public:
  AnswerCharge() = default;
  // Adopts `bytes` already taken on `account`.
  AnswerCharge(ChargeAccount* account, size_t bytes) : account_(account), bytes_(bytes) {}
  AnswerCharge(AnswerCharge&& other) noexcept { *this = std::move(other); }
  AnswerCharge& operator=(AnswerCharge&& other) noexcept;
  ~AnswerCharge() { Reset(); }

  // The call is answered with `answer_bytes` of text held in
  // `held_bytes` of memory: the account learns the size for `key`, and
  // the charge becomes `held_bytes`.
  void Settle(uint64_t key, size_t answer_bytes, size_t held_bytes);
  void Reset();
  size_t bytes() const { return bytes_; }

 private:
  ChargeAccount* account_ = nullptr;
  size_t bytes_ = 0;
};

}  // namespace webapi_host

#endif  // VORN_HOST_CORE_ANSWER_CHARGE_H_

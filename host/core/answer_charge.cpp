// A charge's moves, settling and giving back.
#include "host/core/answer_charge.h"

#include <utility>

namespace webapi_host {

AnswerCharge& AnswerCharge::operator=(AnswerCharge&& other) noexcept {
  if (this != &other) {
    // Gives back this charge's own bytes before it takes over the other's. The source is left
    // without an account, so its destructor gives back nothing.
    Reset();
    account_ = std::exchange(other.account_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void AnswerCharge::Settle(uint64_t key, size_t answer_bytes, size_t held_bytes) {
  if (account_ == nullptr) return;
  account_->Learn(key, answer_bytes);
  account_->Change(bytes_, held_bytes);
  bytes_ = held_bytes;
}

void AnswerCharge::Reset() {
  if (account_ == nullptr) return;
  // Both members are cleared as they are read, so a second Reset, or the destructor after one,
  // does nothing.
  ChargeAccount* account = std::exchange(account_, nullptr);
  account->Change(std::exchange(bytes_, 0), 0);
}

}  // namespace webapi_host

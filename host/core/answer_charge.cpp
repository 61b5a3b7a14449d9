// A charge's moves, settling and giving back.
#include "host/core/answer_charge.h"

#include <utility>

namespace webapi_host {

AnswerCharge& AnswerCharge::operator=(AnswerCharge&& other) noexcept {
  if (this != &other) {
    Reset();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void AnswerCharge::Settle(uint64_t key, size_t answer_bytes, size_t held_bytes) {
  if (budget_ == nullptr) return;
  budget_->Learn(key, answer_bytes);
  budget_->Change(bytes_, held_bytes);
  bytes_ = held_bytes;
}

void AnswerCharge::Reset() {
  if (budget_ == nullptr) return;
  ChargeAccount* budget = std::exchange(budget_, nullptr);
  budget->Change(std::exchange(bytes_, 0), 0);
}

}  // namespace webapi_host

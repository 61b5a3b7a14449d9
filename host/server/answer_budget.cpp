// Charges, estimates and their bookkeeping.
#include "host/server/answer_budget.h"

#include <algorithm>
#include <utility>

#include "host/core/server_stats.h"

namespace webapi_host {

AnswerBudget::AnswerBudget(size_t limit, ServerStats* stats) : limit_(limit), stats_(stats) {}

void AnswerBudget::SetOnRelease(std::function<void()> on_release) {
  std::lock_guard<std::mutex> lock(mu_);
  on_release_ = std::move(on_release);
}

void AnswerBudget::SetOnQuiet(size_t large, std::function<void()> on_quiet) {
  std::lock_guard<std::mutex> lock(mu_);
  large_ = large;
  on_quiet_ = std::move(on_quiet);
}

uint64_t AnswerBudget::RequestKey(bool is_post, std::string_view text) {
  const uint64_t h = std::hash<std::string_view>()(text);
  // The complement gives a POST body and a GET query of the same text different keys.
  return is_post ? h : ~h;
}

size_t AnswerBudget::Estimate(uint64_t key) const {
  if (limit_ == 0) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  // Keys share slots: 5 and 1029 both fall in slot 5, where the later Learn overwrites the
  // earlier. Comparing the stored key keeps one request from getting the other's size.
  const Remembered& r = sizes_[key % kRemembered];
  if (r.key == key && r.bytes != 0) return kBuildFactor * r.bytes;
  if (!seen_) return limit_ / 2;
  return kBuildFactor * largest_;
}

void AnswerBudget::Learn(uint64_t key, size_t bytes) {
  if (limit_ == 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  // At least 1 is stored, since 0 bytes marks a slot never filled.
  sizes_[key % kRemembered] = Remembered{key, std::max<size_t>(bytes, 1)};
  // The largest answer fades by 1/64 per answer made, so that one old
  // large answer does not weigh on new requests for ever.
  largest_ = std::max(bytes, largest_ - largest_ / 64);
  seen_ = true;
}

bool AnswerBudget::TryTake(size_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  // A call larger than the whole limit is let in when nothing is charged, or it would wait for
  // ever. With a limit of 100 and 70 charged, 30 fits and 31 does not. The min keeps the
  // subtraction from wrapping once charged_ is over the limit.
  if (limit_ != 0 && charged_ != 0 && bytes > limit_ - std::min(limit_, charged_)) return false;
  charged_ += bytes;
  if (large_ != 0 && bytes >= large_) ++large_activity_;
  if (stats_ != nullptr) stats_->Add(stats_->answer_memory, static_cast<int64_t>(bytes));
  return true;
}

void AnswerBudget::NoteWait() {
  if (stats_ != nullptr) stats_->Add(stats_->budget_waits);
}

uint64_t AnswerBudget::large_activity() const {
  std::lock_guard<std::mutex> lock(mu_);
  return large_activity_;
}

size_t AnswerBudget::charged() const {
  std::lock_guard<std::mutex> lock(mu_);
  return charged_;
}

void AnswerBudget::Change(size_t from, size_t to) {
  std::function<void()> wake;
  std::function<void()> quiet;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // No limit is checked here, so charged_ may pass it. `from` must already be charged, or the
    // unsigned sum goes wrong.
    charged_ = charged_ - from + to;
    if (large_ != 0 && (to >= large_ || from >= large_)) ++large_activity_;
    if (large_ != 0 && to >= large_) large_held_ = true;
    // Clearing large_held_ makes this fire once until a large charge is held again; with large_ at
    // 0 it never fires.
    if (charged_ < large_ && large_held_) {
      large_held_ = false;
      quiet = on_quiet_;
    }
    if (stats_ != nullptr) {
      stats_->Add(stats_->answer_memory, static_cast<int64_t>(to) - static_cast<int64_t>(from));
    }
    if (to < from) wake = on_release_;
  }
  // Both run on copies after the lock is released, as a callback that calls back into the budget
  // would deadlock on mu_.
  if (wake) wake();
  if (quiet) quiet();
}

}  // namespace webapi_host

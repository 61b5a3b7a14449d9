// The shedding order kept in lists by phase and standing.
#include "host/server/shed_queue.h"

namespace webapi_host {

int ShedQueue::ListOf(Phase phase, bool trusted) {
  int index;
  switch (phase) {
    case Phase::kWaiting:
      index = 0;
      break;
    case Phase::kHead:
      index = 1;
      break;
    case Phase::kBody:
      index = 2;
      break;
    default:
      return -1;  // busy: never shed
  }
  return (trusted ? kPhases : 0) + index;
}

void ShedQueue::Link(Entry* e) {
  e->list_ = e->chosen_ ? -1 : ListOf(e->phase_, e->trusted_);
  if (e->list_ < 0) return;
  List& list = lists_[e->list_];
  e->prev_ = list.tail;
  e->next_ = nullptr;
  (list.tail != nullptr ? list.tail->next_ : list.head) = e;
  list.tail = e;
}

void ShedQueue::Unlink(Entry* e) {
  if (e->list_ < 0) return;
  List& list = lists_[e->list_];
  (e->prev_ != nullptr ? e->prev_->next_ : list.head) = e->next_;
  (e->next_ != nullptr ? e->next_->prev_ : list.tail) = e->prev_;
  e->prev_ = e->next_ = nullptr;
  e->list_ = -1;
}

void ShedQueue::Enter(Entry* e, Phase phase, int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  Unlink(e);
  e->phase_ = phase;
  e->since_ms_ = now_ms;
  e->bytes_.store(0, std::memory_order_relaxed);
  Link(e);  // at the tail: the youngest of its list
}

void ShedQueue::Trust(Entry* e) {
  std::lock_guard<std::mutex> lock(mu_);
  if (e->trusted_) return;
  // Into the trusted set; its place there by age is not kept, which only
  // matters until its next phase.
  Unlink(e);
  e->trusted_ = true;
  Link(e);
}

void ShedQueue::Remove(Entry* e) {
  std::lock_guard<std::mutex> lock(mu_);
  Unlink(e);
  e->chosen_ = false;
}

void ShedQueue::Decline(Entry* e) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!e->chosen_) return;
  e->chosen_ = false;
  Link(e);
}

ShedQueue::Entry* ShedQueue::Choose(int64_t now_ms, ShedReason* reason) {
  std::lock_guard<std::mutex> lock(mu_);
  Entry* victim = ChooseIn(0, now_ms, reason);
  if (victim == nullptr) victim = ChooseIn(1, now_ms, reason);
  if (victim != nullptr) {
    Unlink(victim);
    victim->chosen_ = true;
  }
  return victim;
}

ShedQueue::Entry* ShedQueue::ChooseIn(int set, int64_t now_ms, ShedReason* reason) const {
  Entry* victim = nullptr;
  bool victim_slow = false;
  for (int i = 0; i < kPhases; ++i) {
    const List& list = lists_[set * kPhases + i];
    size_t looked = 0;
    for (Entry* e = list.head; e != nullptr && looked < kLookAhead; e = e->next_, ++looked) {
      ShedReason r;
      bool slow = false;
      const Progress p{e->phase_, e->since_ms_, e->bytes_.load(std::memory_order_relaxed)};
      const bool may = ShedReasonOf(p, now_ms, &r, &slow);
      // The first of a list is the oldest: it stands for the list unless
      // it comes at the rate and a slow one follows.
      if (may && (victim == nullptr || (slow && !victim_slow) ||
                  (slow == victim_slow && e->since_ms_ < victim->since_ms_))) {
        victim = e;
        victim_slow = slow;
        *reason = r;
      }
      if (slow || now_ms - e->since_ms_ < kSlowAfterMillis) break;  // none slower behind
    }
  }
  return victim;
}

}  // namespace webapi_host

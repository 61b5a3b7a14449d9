// Slots and the queue behind them.
#include "host/handler_gate.h"

namespace webapi_host {

// A slot is given up only when no task waits: otherwise Leave returns false with running_
// unchanged, and Done runs the queue on it.
bool HandlerGate::Leave() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!queue_.empty()) return false;
  --running_;
  return true;
}

void HandlerGate::Done() {
  for (;;) {
    Task next;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (queue_.empty()) {
        --running_;
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // Called unlocked, so other threads can use the gate meanwhile.
    next();
  }
}

std::deque<HandlerGate::Task> HandlerGate::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  std::deque<Task> waiting;
  // Waiting tasks go to the caller unrun; running_ stays.
  waiting.swap(queue_);
  return waiting;
}

}  // namespace webapi_host

// Slots, the budget's charges and the queue behind them.
#include "host/server/handler_gate.h"

namespace webapi_host {

// Moves waiting calls onto threads as slots and budget free up. Leave and Wake pick the runnable
// tasks under the lock but spawn them after releasing it. Each spawned task ends in Leave, which
// picks the next ones.
HandlerGate::HandlerGate(size_t slots, size_t max_queue, AnswerBudget* budget, Spawn spawn)
    : slots_(slots), max_queue_(max_queue), budget_(budget), spawn_(std::move(spawn)) {}

std::vector<HandlerGate::Task> HandlerGate::Runnable() {
  std::vector<Task> tasks;
  // Take comes last because it charges the budget, which may happen only when the front task will
  // surely go. A front task that does not fit holds back smaller ones behind it.
  while (!closed_ && running_ < slots_ && !queue_.empty() && Take(queue_.front().cost)) {
    ++running_;
    tasks.push_back(std::move(queue_.front().task));
    queue_.pop_front();
  }
  return tasks;
}

void HandlerGate::Start(std::vector<Task> tasks) {
  for (Task& task : tasks) {
    spawn_([this, task = std::move(task)] {
      bool closed;
      {
        std::lock_guard<std::mutex> lock(mu_);
        closed = closed_;
      }
      if (!closed) task();  // a call started before a close, run after it: dropped
      // Also needed for a dropped task, since Runnable already counted its slot.
      Leave();
    });
  }
}

void HandlerGate::Leave() {
  std::vector<Task> tasks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    --running_;
    tasks = Runnable();
  }
  Start(std::move(tasks));
}

void HandlerGate::Wake() {
  std::vector<Task> tasks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    tasks = Runnable();
  }
  Start(std::move(tasks));
}

std::deque<HandlerGate::Task> HandlerGate::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  std::deque<Task> waiting;
  for (Waiting& w : queue_) waiting.push_back(std::move(w.task));
  queue_.clear();
  return waiting;
}

}  // namespace webapi_host

// Fixed threads over a bounded queue.
#include "host/worker_pool.h"

namespace webapi_host {

// Runs submitted tasks on a fixed set of threads that share one queue under one lock. TrySubmit
// adds a task and wakes a worker; Run takes tasks in order and counts itself busy meanwhile. Stop
// refuses new tasks, then waits for the queue and the busy count to reach zero.
WorkerPool::WorkerPool(size_t threads, size_t max_queue) : max_queue_(max_queue) {
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

WorkerPool::~WorkerPool() { Stop(std::chrono::milliseconds(0)); }

bool WorkerPool::TrySubmit(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Tested before threads_ is read, since Stop clears threads_ without the lock once stopping_
    // is set.
    if (stopping_) return false;
    // A free worker takes the task at once; otherwise it waits its turn.
    if (queue_.size() + busy_ >= threads_.size() + max_queue_) return false;
    queue_.push_back(std::move(task));
  }
  work_.notify_one();
  return true;
}

void WorkerPool::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) break;  // stopping, nothing left
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    task();
    // Destroys what the task captured outside the lock and while still counted as busy, so a
    // drained pool has released it.
    task = nullptr;
    lock.lock();
    --busy_;
    if (busy_ == 0 && queue_.empty()) idle_.notify_all();
  }
}

bool WorkerPool::Stop(std::chrono::milliseconds grace) {
  bool drained;
  {
    std::unique_lock<std::mutex> lock(mu_);
    stopping_ = true;
    work_.notify_all();
    // The condition is tested before waiting, so an idle pool counts as drained even with a grace
    // of 0.
    drained = idle_.wait_for(lock, grace, [this] { return busy_ == 0 && queue_.empty(); });
  }
  for (std::thread& t : threads_) {
    if (!t.joinable()) continue;
    if (drained) {
      t.join();
    } else {
      t.detach();
    }
  }
  threads_.clear();
  return drained;
}

}  // namespace webapi_host

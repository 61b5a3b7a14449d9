// The pool of handler workers: a fixed number of threads that run tasks
// from a bounded queue, so that a long handler holds one worker and never
// the connections' I/O.
//
// TrySubmit refuses a task (false) when every worker is busy and
// `max_queue` tasks already wait. Stop lets the queued and running tasks
// finish and joins the workers, waiting `grace` at most; it returns false
// when some task was still running then (the workers are left detached).
//
// (Asio's thread_pool has no bound on what waits, which is the point here.)
//
// Thread-safety: TrySubmit may be called from any thread; Stop once.
#ifndef VORN_HOST_WORKER_POOL_H_
#define VORN_HOST_WORKER_POOL_H_

#include <stddef.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace webapi_host {

class WorkerPool {
 public:
  WorkerPool(size_t threads, size_t max_queue);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  bool TrySubmit(std::function<void()> task);
  bool Stop(std::chrono::milliseconds grace);

 private:
  void Run();

  const size_t max_queue_;
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  size_t busy_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace webapi_host

#endif  // VORN_HOST_WORKER_POOL_H_

// The admission of handlers: at most `slots` handlers run at once, each on
// the I/O thread that read its request; up to `max_queue` more wait, and
// the threads that finish a handler run them, in the order they came;
// beyond that a request is refused (503). The listener runs one I/O thread
// more than there are slots, so some thread is always free for I/O,
// timers and refusals, however long the handlers take.
//
// Running a handler where its request was read, rather than handing it to
// a pool and its answer back, saves two thread switches per request.
//
// At the end of a stop the owner calls Close: the tasks still waiting are
// handed back, to be destroyed while what they hold is still alive, and
// from then on nothing is queued or run any more.
//
// Thread-safety: every member may be called from any thread.
#ifndef VORN_HOST_HANDLER_GATE_H_
#define VORN_HOST_HANDLER_GATE_H_

#include <stddef.h>

#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace webapi_host {

class HandlerGate {
 public:
  using Task = std::function<void()>;
  enum Admission {
    kRunNow,   // a slot is the caller's: run the handler now, then Leave()
    kQueued,   // the task made by make_task runs when a slot frees
    kRefused,  // every slot busy and the queue full, or closed: nothing runs
  };

  HandlerGate(size_t slots, size_t max_queue) : slots_(slots), max_queue_(max_queue) {}
  HandlerGate(const HandlerGate&) = delete;
  HandlerGate& operator=(const HandlerGate&) = delete;

  // Takes a free slot, or queues make_task() (called only then, under the
  // gate's lock, so that no slot can free in between unseen).
  template <typename MakeTask>
  Admission Enter(MakeTask&& make_task) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return kRefused;
    if (running_ < slots_) {
      ++running_;
      return kRunNow;
    }
    if (queue_.size() >= max_queue_) return kRefused;
    queue_.push_back(make_task());
    return kQueued;
  }

  // Ends the caller's handler: frees its slot and returns true when no
  // task waits; otherwise keeps the slot and returns false, and the caller
  // must call Done() (from any thread) to run the waiting tasks.
  bool Leave();
  // Runs the waiting tasks on this thread, in order, until none waits,
  // then frees the slot.
  void Done();
  // Refuses every later Enter and hands back the tasks that still wait
  // (a Done() that runs meanwhile finishes the task it holds, then ends).
  std::deque<Task> Close();

 private:
  const size_t slots_;
  const size_t max_queue_;
  std::mutex mu_;
  size_t running_ = 0;
  bool closed_ = false;
  std::deque<Task> queue_;
};

}  // namespace webapi_host

#endif  // VORN_HOST_HANDLER_GATE_H_

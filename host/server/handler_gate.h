// The admission of handlers: at most `slots` handlers run at once, each on
// the I/O thread that read its request; up to `max_queue` more wait, and
// are run as slots free; beyond that a request is refused (503). The
// listener runs one I/O thread more than there are slots, so some thread is
// always free for I/O, timers and refusals, however long the handlers take.
//
// With an answer budget (answer_budget.h), a call also needs its charge:
// one that does not fit waits in the same queue, in order, until answers
// in flight give memory back (the budget's release wakes the gate).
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
#include <vector>

#include "host/server/answer_budget.h"

namespace webapi_host {

class HandlerGate {
 public:
  enum Admission {
    kRunNow,   // a slot and the charge are the caller's: run now, then Leave()
    kQueued,   // the task made by make_task runs when a slot (and the charge) frees
    kRefused,  // the queue is full, or the gate closed: nothing runs
  };
  using Task = std::function<void()>;
  // Runs a task on some thread other than the caller's (the I/O context).
  using Spawn = std::function<void(Task)>;

  // `budget` may be null (no budget); `spawn` runs the waiting tasks that
  // a slot or a charge freed for.
  HandlerGate(size_t slots, size_t max_queue, AnswerBudget* budget, Spawn spawn);
  HandlerGate(const HandlerGate&) = delete;
  HandlerGate& operator=(const HandlerGate&) = delete;

  // Takes a free slot and `cost` of the budget, or queues make_task()
  // (called only then, under the gate's lock, so that no slot can free in
  // between unseen). A queued task runs with its slot and its cost taken,
  // and the gate leaves the slot when it returns.
  template <typename MakeTask>
  Admission Enter(size_t cost, MakeTask&& make_task) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return kRefused;
    if (running_ < slots_ && queue_.empty() && Take(cost)) {
      ++running_;
      return kRunNow;
    }
    if (queue_.size() >= max_queue_) return kRefused;
    if (running_ < slots_ && budget_ != nullptr) budget_->NoteWait();
    queue_.push_back(Waiting{cost, make_task()});
    return kQueued;
  }

  // Ends the caller's handler: frees its slot and starts what waits.
  void Leave();
  // The budget gave memory back: starts what waits and now fits.
  void Wake();
  // Refuses every later Enter and hands back the tasks that still wait
  // (a task that runs meanwhile finishes, then nothing more starts).
  std::deque<Task> Close();

 private:
  struct Waiting {
    size_t cost;
    Task task;
  };

  bool Take(size_t cost) { return budget_ == nullptr || budget_->TryTake(cost); }
  // With mu_ held: the waiting tasks that can run now, their slots taken.
  std::vector<Task> Runnable();
  void Start(std::vector<Task> tasks);

  const size_t slots_;
  const size_t max_queue_;
  AnswerBudget* const budget_;
  const Spawn spawn_;
  std::mutex mu_;
  size_t running_ = 0;
  bool closed_ = false;
  std::deque<Waiting> queue_;
};

}  // namespace webapi_host

#endif  // VORN_HOST_HANDLER_GATE_H_

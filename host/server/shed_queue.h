// The open connections in the order the cap sheds them, kept as they go
// (connection_shedding.h has the order), so that choosing one costs a few
// steps rather than a look at every connection.
//
// Each connection owns an Entry. While it waits for a request, reads a
// head or reads a body, its entry is at the tail of that phase's list, so
// each list runs from the oldest phase to the youngest; a busy one is in
// no list. There are two such sets of lists: one for the connections that
// presented a valid token (trusted, for the rest of their life), one for
// the others. Choose looks at the untrusted set first and at the trusted
// one only when none of the others may be shed, so an authenticated
// client (the administrator's kept-alive connection) is never shed while
// a client without a token holds a connection that could be.
//
// Within a set, the slow ones go first: the oldest entry of each list is
// looked at, and down each list up to kLookAhead entries past ones that
// come at the rate (a slow one further down waits for a later choice);
// else the oldest waiting or head entry.
//
// Thread-safety: every member function may be called from any thread (one
// lock); an Entry's Received only from its connection's strand.
#ifndef VORN_HOST_SHED_QUEUE_H_
#define VORN_HOST_SHED_QUEUE_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>

#include "host/core/server_stats.h"
#include "host/server/connection_shedding.h"

namespace webapi_host {

class ShedQueue {
 public:
  // How far down a list a slow entry is looked for.
  static constexpr size_t kLookAhead = 16;

  class Entry {
   public:
    explicit Entry(const void* owner) : owner_(owner) {}
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    // Bytes received in the current phase.
    void Received(size_t n) { bytes_.fetch_add(n, std::memory_order_relaxed); }
    const void* owner() const { return owner_; }

   private:
    friend class ShedQueue;
    const void* const owner_;
    // Under the queue's lock:
    Entry* prev_ = nullptr;
    Entry* next_ = nullptr;
    int list_ = -1;  // the list it is in, -1: none
    Phase phase_ = Phase::kBusy;
    int64_t since_ms_ = 0;
    bool trusted_ = false;
    bool chosen_ = false;  // chosen to be shed: in no list until declined
    std::atomic<uint64_t> bytes_{0};
  };

  ShedQueue() = default;
  ShedQueue(const ShedQueue&) = delete;
  ShedQueue& operator=(const ShedQueue&) = delete;

  // `e` enters `phase` at `now_ms` (its bytes count from zero).
  void Enter(Entry* e, Phase phase, int64_t now_ms);
  // `e` presented a valid token: trusted from now on.
  void Trust(Entry* e);
  // `e` goes (its connection ends); before the Entry is destroyed.
  void Remove(Entry* e);
  // The entry to shed at `now_ms` and why, taken out of the choice until
  // Decline or Remove; nullptr when none may be shed.
  Entry* Choose(int64_t now_ms, ShedReason* reason);
  // `e`, chosen, turned busy and stays: offered again from its next phase.
  void Decline(Entry* e);

 private:
  struct List {
    Entry* head = nullptr;
    Entry* tail = nullptr;
  };
  // Lists per set: waiting, head, body.
  static constexpr int kPhases = 3;

  static int ListOf(Phase phase, bool trusted);
  void Link(Entry* e);
  void Unlink(Entry* e);
  Entry* ChooseIn(int set, int64_t now_ms, ShedReason* reason) const;

  std::mutex mu_;
  List lists_[2 * kPhases];  // under mu_
};

}  // namespace webapi_host

#endif  // VORN_HOST_SHED_QUEUE_H_

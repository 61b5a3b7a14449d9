// The listener's counters: what an operator reads of the server's life
// (connections, refusals, deadlines, the queue, answer bytes). The
// listener owns one ServerStats and bumps it where each event happens; the
// metrics page and the log's periodic summaries read it.
//
// Every member is a relaxed atomic: a reader sees each value as it was at
// some moment, not all of them at one moment, which is what counters need.
//
// Thread-safety: every member from any thread.
#ifndef VORN_HOST_SERVER_STATS_H_
#define VORN_HOST_SERVER_STATS_H_

#include <stdint.h>

#include <atomic>

namespace webapi_host {

// The deadlines that can end a connection.
enum class Deadline { kIdle, kHead, kBody, kWrite, kCount };

// Why an open connection was closed to make room at the cap
// (connection_shedding.h): waiting for a request, a head or a body below
// the minimum rate, or the oldest head when none was that slow.
enum class ShedReason { kIdle, kSlowHead, kSlowBody, kOldHead, kCount };

struct ServerStats {
  using Counter = std::atomic<uint64_t>;
  using Gauge = std::atomic<int64_t>;

  Counter accepted{0};        // connections accepted (refused ones not counted)
  Gauge open{0};              // connections open now
  Counter refused_at_cap{0};  // closed at accept: the cap was reached
  Counter shed_at_cap{0};     // open ones closed to make room at the cap
  Counter shed_by_reason[static_cast<int>(ShedReason::kCount)] = {};  // shed_at_cap, split
  Counter refused_over_share{0};  // closed at accept: the peer held its share of the cap
  Counter refused_over_rate{0};   // closed at accept: the peer opened too many too fast
  Counter closed_by_deadline[static_cast<int>(Deadline::kCount)] = {};
  Counter closed_silent{0};  // of closed_by_deadline[kIdle]: never sent a request
  Gauge queued{0};           // calls waiting for a handler now
  Counter busy_refused{0};   // 503: every handler busy and the queue full
  Counter tls_handshake_failed{0};
  Counter answer_bytes{0};  // bytes of answers (head and body) written
  Gauge answer_memory{0};   // bytes charged to the answer budget now (made or being written)
  Counter budget_waits{0};  // calls that waited in the queue for answer memory

  void Add(Counter& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }
  void Add(Gauge& g, int64_t n) { g.fetch_add(n, std::memory_order_relaxed); }
  void CountDeadline(Deadline d) { Add(closed_by_deadline[static_cast<int>(d)]); }
  void CountShed(ShedReason r) {
    Add(shed_at_cap);
    Add(shed_by_reason[static_cast<int>(r)]);
  }
};

}  // namespace webapi_host

#endif  // VORN_HOST_SERVER_STATS_H_

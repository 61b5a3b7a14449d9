// The log's summary of connections refused or shed at the cap and closed
// by a deadline: at most one line of each kind per interval, never one per
// connection, so that an operator sees an attack without the log growing
// with it, e.g.
//   shed 1,532 connections at the cap in the last 10 s (slow heads)
//   refused 120 connections at the cap in the last 10 s
//   refused 6,000 connections over their peer's rate in the last 10 s (most from 192.0.2.7: 96%)
//   closed 1,024 connections by a deadline in the last 10 s (1,000 head, 24 silent)
//   of 1,652 connections refused or closed for room in the last 10 s, most from 192.0.2.9: 80%
// The idle deadline counts there only for connections that never sent a
// request ("silent"): a kept-alive connection reaching its idle time is how
// every keep-alive connection ends, not a sign of an attack.
//
// Thread-safety: one AttackSummary belongs to one thread (the listener's
// strand); the counters it reads may move meanwhile.
#ifndef VORN_HOST_ATTACK_SUMMARY_H_
#define VORN_HOST_ATTACK_SUMMARY_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "host/core/server_stats.h"

namespace webapi_host {

// The counters that a summary reports, read at one moment.
struct AttackCounts {
  uint64_t refused_at_cap = 0;
  uint64_t refused_over_share = 0;
  uint64_t refused_over_rate = 0;
  uint64_t shed[static_cast<int>(ShedReason::kCount)] = {};
  uint64_t deadline[static_cast<int>(Deadline::kCount)] = {};
  uint64_t silent = 0;  // of deadline[kIdle]: connections that never sent a request
  uint64_t tls_handshake_failed = 0;
};

AttackCounts ReadAttackCounts(const ServerStats& stats);

// A peer (as the log names it) and how many of its connections were
// refused in the interval.
struct PeerCount {
  std::string peer;
  uint64_t count;
};

// The peers behind the most refusals of the interval, most first: over
// their rate, and at the cap or over their share or shed there.
struct TopPeers {
  std::vector<PeerCount> rate;
  std::vector<PeerCount> cap;
};

// The lines for what happened between `before` and `now`, `seconds` apart;
// none when nothing did. The peers of `top` are named with their part.
std::vector<std::string> SummariseAttacks(const AttackCounts& before, const AttackCounts& now,
                                          int64_t seconds, const TopPeers& top = {});

// "1,532"
std::string WithThousands(uint64_t n);

// Keeps the counts of the last summary.
class AttackSummary {
 public:
  static constexpr int kIntervalSeconds = 10;

  AttackSummary(const ServerStats& stats, int64_t now_ms)
      : stats_(stats), last_(ReadAttackCounts(stats)), last_ms_(now_ms) {}
  // The lines since the last call (or the start); `top` as above.
  std::vector<std::string> Lines(int64_t now_ms, const TopPeers& top = {});

 private:
  const ServerStats& stats_;
  AttackCounts last_;
  int64_t last_ms_;
};

}  // namespace webapi_host

#endif  // VORN_HOST_ATTACK_SUMMARY_H_

// How fast one peer may open connections: a token bucket per peer key
// (the key of its share, connection_shedding.h), refilled at `rate` a
// second up to `burst`; each new connection takes one token, and one that
// finds none is refused at once, before any TLS work. Loopback peers are
// exempt, as from the share; a rate of 0 turns the limit off.
//
// The map of buckets is bounded: a bucket that is full again (its peer
// opened nothing for burst / rate seconds) and refused nothing since the
// last Top() is dropped by a sweep at most once a second; when the map
// still holds kMaxBuckets, a new peer is let in without a bucket (its
// connections still count against its share and the cap).
//
// Each bucket also counts its peer's refusals, so that the log can name
// the peers that were refused most (Top).
//
// Thread-safety: one PeerRates belongs to one thread (the listener's
// strand).
#ifndef VORN_HOST_PEER_RATE_H_
#define VORN_HOST_PEER_RATE_H_

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <utility>
#include <vector>

#include "host/server/connection_shedding.h"

namespace webapi_host {

class PeerRates {
 public:
  static constexpr size_t kMaxBuckets = 1 << 16;
  static constexpr int64_t kSweepMillis = 1000;

  PeerRates(size_t rate, size_t burst) : rate_(rate), burst_milli_(burst * 1000) {}
  // Whether `peer` may open one more connection at `now_ms` (steady ms);
  // takes its token when so, counts its refusal when not.
  bool Allow(const PeerKey& peer, int64_t now_ms);
  // The `n` peers with the most refusals since the last call, most first;
  // their counts start again from zero.
  std::vector<std::pair<PeerKey, uint64_t>> Top(size_t n);
  size_t buckets() const { return buckets_.size(); }

 private:
  struct Bucket {
    int64_t milli_tokens;  // thousandths of a token
    int64_t at_ms;         // when milli_tokens was right
    uint64_t refused;      // since the last Top()
  };
  void Refill(Bucket* b, int64_t now_ms) const;
  void Sweep(int64_t now_ms);

  size_t rate_;  // tokens a second, i.e. thousandths a millisecond
  int64_t burst_milli_;
  std::map<PeerKey, Bucket> buckets_;
  int64_t swept_ms_ = 0;
};

}  // namespace webapi_host

#endif  // VORN_HOST_PEER_RATE_H_

// Who gives way when a new connection finds the connection cap reached.
//
// Each connection publishes its progress: which phase it is in (waiting
// for a request, reading a head, reading a body, or busy: in a handler,
// writing, closing), since when, and how many bytes came in that phase.
// When the cap is reached, the acceptor picks the one that made the least
// progress (shed_queue.h keeps them in that order); that one is closed to
// make room, and only when there is none is the new connection refused.
// A connection that presented a valid token goes only when no other may.
// The order, after what long-lived servers do against slow clients:
//   1. a connection below kMinBytesPerSecond after kSlowAfterMillis in its
//      phase (a silent or idle one, a slow head, a slow body), the oldest
//      first: the minimum-rate rule of request-read timeouts, which a
//      slowloris or slow-body client never meets;
//   2. else the oldest that waits for a request or is still reading a
//      head: it has sent no complete request yet, and a fresh one is as
//      likely to be a real client as the old one;
//   3. never a busy connection (its request was complete and screened,
//      so authenticated when it is a call) or a body that comes at the
//      rate: that is real work under way.
// PeerShares caps what one peer (PeerKey) that is not
// loopback may hold at once, so that one remote host alone cannot fill the
// cap; loopback peers are exempt, since every local client (a reverse
// proxy included) shares one address.
//
// Thread-safety: PeerShares belongs to one thread at a time (the listener
// holds its lock around it); the functions are pure.
#ifndef VORN_HOST_CONNECTION_SHEDDING_H_
#define VORN_HOST_CONNECTION_SHEDDING_H_

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "host/core/server_limits.h"
#include "host/core/server_stats.h"
#include "host/server/peer_address.h"

namespace webapi_host {

enum class Phase : uint8_t {
  kWaiting,  // for the first byte of a request (new or kept-alive)
  kHead,     // reading a request head (or a TLS handshake)
  kBody,     // reading a screened request's body
  kBusy,     // in a handler, writing an answer, closing: never shed
};

struct Progress {
  Phase phase = Phase::kBusy;
  int64_t since_ms = 0;  // when the phase began (steady clock, ms)
  uint64_t bytes = 0;    // received in this phase
};

// The steady clock in milliseconds, the unit of Progress.
int64_t SteadyMillis();

// Whether a connection in `p` may be shed at `now_ms`, and as what; false
// when never.
bool ShedReasonOf(const Progress& p, int64_t now_ms, ShedReason* reason, bool* slow);

// The key of a peer for its share and its rate: an IPv4 address; an IPv6
// address on the host's link or prefix (a neighbour: one host each); else
// the IPv6 /64 (what a site behind a router gives one host). `loopback`
// peers have no share and no rate.
struct PeerKey {
  // The family (4 or 6), the prefix length in bits, then the address with
  // the bits beyond the prefix zero.
  std::array<unsigned char, 18> bytes{};
  bool loopback = true;
  bool operator<(const PeerKey& o) const { return bytes < o.bytes; }
};

// `bytes` is 4 (IPv4) or 16 (IPv6) bytes of an address; an IPv4-mapped
// IPv6 address counts as its IPv4 address; `local` are the host's own IPv6
// prefixes (peer_address.h).
PeerKey PeerKeyOf(const unsigned char* bytes, size_t size,
                  const std::vector<Ipv6Prefix>& local = {});

// "192.0.2.7", "fd00::5", "2001:db8:0:1::/64".
std::string PeerKeyText(const PeerKey& key);

class PeerShares {
 public:
  // The most connections one peer that is not loopback may hold at once:
  // an eighth of the cap, at least 8 (all of a cap smaller than that).
  static size_t ShareOf(size_t cap);

  explicit PeerShares(size_t cap) : share_(ShareOf(cap)) {}
  bool Allows(const PeerKey& peer) const;  // may it open one more?
  void Add(const PeerKey& peer);
  void Remove(const PeerKey& peer);

 private:
  size_t share_;
  std::map<PeerKey, size_t> held_;  // peers that are not loopback only
};

}  // namespace webapi_host

#endif  // VORN_HOST_CONNECTION_SHEDDING_H_

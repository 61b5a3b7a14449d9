// Counts of events by peer over one summary interval (connections refused
// or shed at the cap, by whom), so that the log can name the peers behind
// the most. At most kMaxPeers are told apart; events of peers beyond them
// count in the totals of the summary only. A connection chosen to be shed
// counts even if it turns busy before it is closed (and so stays open):
// rare, and it only moves a peer's part by one.
//
// Thread-safety: one PeerTally belongs to one thread (the listener's
// strand).
#ifndef VORN_HOST_PEER_TALLY_H_
#define VORN_HOST_PEER_TALLY_H_

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "host/server/connection_shedding.h"

namespace webapi_host {

class PeerTally {
 public:
  static constexpr size_t kMaxPeers = 1024;

  void Count(const PeerKey& peer) {
    auto it = counts_.find(peer);
    if (it != counts_.end()) {
      ++it->second;
    } else if (counts_.size() < kMaxPeers) {
      counts_.emplace(peer, 1);
    }
  }
  // The `n` peers counted most, most first; the tally starts again.
  std::vector<std::pair<PeerKey, uint64_t>> Take(size_t n) {
    std::vector<std::pair<PeerKey, uint64_t>> top(counts_.begin(), counts_.end());
    counts_.clear();
    std::sort(top.begin(), top.end(),
              [](const auto& a, const auto& b) { return a.second > b.second; });
    if (top.size() > n) top.resize(n);
    return top;
  }

 private:
  std::map<PeerKey, uint64_t> counts_;
};

}  // namespace webapi_host

#endif  // VORN_HOST_PEER_TALLY_H_

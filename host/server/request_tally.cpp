// Counting unauthenticated requests, and taking the interval's counts.
#include "host/server/request_tally.h"

#include <algorithm>
#include <utility>

namespace webapi_host {

void RequestTally::Count(RequestKind kind, const PeerKey& peer) {
  const int k = static_cast<int>(kind);
  std::lock_guard<std::mutex> lock(mu_);
  ++all_.by_kind[k];
  auto it = peers_.find(peer);
  if (it == peers_.end()) {
    if (peers_.size() >= kMaxPeers) return;
    it = peers_.emplace(peer, RequestCounts()).first;
  }
  ++it->second.by_kind[k];
}

std::vector<std::string> RequestTally::Lines(int64_t now_ms, size_t top) {
  RequestCounts all;
  std::map<PeerKey, RequestCounts> peers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    all = all_;
    all_ = RequestCounts();
    peers.swap(peers_);
  }
  std::vector<std::pair<PeerKey, RequestCounts>> most(peers.begin(), peers.end());
  // Most first; among equals, in the map's (the key's) order.
  std::stable_sort(most.begin(), most.end(), [](const auto& a, const auto& b) {
    return a.second.Total() > b.second.Total();
  });
  if (most.size() > top) most.resize(top);
  std::vector<PeerRequests> named;
  for (const auto& entry : most) named.push_back({PeerKeyText(entry.first), entry.second});
  const int64_t seconds = (now_ms - last_ms_ + 500) / 1000;
  last_ms_ = now_ms;
  return SummariseRequests(all, named, seconds);
}

}  // namespace webapi_host

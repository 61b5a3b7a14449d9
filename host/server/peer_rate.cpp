// Token buckets of new connections per peer.
#include "host/server/peer_rate.h"

#include <algorithm>

namespace webapi_host {

void PeerRates::Refill(Bucket* b, int64_t now_ms) const {
  const int64_t elapsed = std::max<int64_t>(now_ms - b->at_ms, 0);
  // elapsed * rate, without overflowing on a bucket left for long.
  const int64_t room = burst_milli_ - b->milli_tokens;
  const int64_t rate = static_cast<int64_t>(rate_);
  b->milli_tokens = elapsed >= room / rate + 1 ? burst_milli_ : b->milli_tokens + elapsed * rate;
  b->at_ms = now_ms;
}

bool PeerRates::Allow(const PeerKey& peer, int64_t now_ms) {
  if (rate_ == 0 || peer.loopback) return true;
  if (now_ms - swept_ms_ >= kSweepMillis) Sweep(now_ms);
  auto it = buckets_.find(peer);
  if (it == buckets_.end()) {
    if (buckets_.size() >= kMaxBuckets) return true;
    it = buckets_.emplace(peer, Bucket{burst_milli_, now_ms, 0}).first;
  }
  Bucket& b = it->second;
  Refill(&b, now_ms);
  if (b.milli_tokens < 1000) {
    ++b.refused;
    return false;
  }
  b.milli_tokens -= 1000;
  return true;
}

void PeerRates::Sweep(int64_t now_ms) {
  swept_ms_ = now_ms;
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    Refill(&it->second, now_ms);
    if (it->second.milli_tokens >= burst_milli_ && it->second.refused == 0) {
      it = buckets_.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<std::pair<PeerKey, uint64_t>> PeerRates::Top(size_t n) {
  std::vector<std::pair<PeerKey, uint64_t>> top;
  for (auto& entry : buckets_) {
    if (entry.second.refused == 0) continue;
    top.emplace_back(entry.first, entry.second.refused);
    entry.second.refused = 0;
  }
  std::sort(top.begin(), top.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  if (top.size() > n) top.resize(n);
  return top;
}

}  // namespace webapi_host

// The shedding order at the cap, and the peers' shares.
#include "host/server/connection_shedding.h"

#include <string.h>

#include <algorithm>

namespace webapi_host {

// Turns a connection's published progress and its peer's address into the answers the acceptor
// needs at the cap. Ages are differences of steady-clock milliseconds, so a change of the wall
// clock does not disturb them. An address is first reduced to a key, and a peer's connections are
// counted under that key. Add and Remove must therefore come in pairs with the same key, or the
// count drifts from what the peer holds.
int64_t SteadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool ShedReasonOf(const Progress& p, int64_t now_ms, ShedReason* reason, bool* slow) {
  // Neither output is written for a busy connection.
  if (p.phase == Phase::kBusy) return false;
  const int64_t age_ms = now_ms - p.since_ms;
  // bytes / age < kMinBytesPerSecond, without a division.
  *slow = age_ms >= kSlowAfterMillis &&
          p.bytes * 1000 < kMinBytesPerSecond * static_cast<uint64_t>(age_ms);
  switch (p.phase) {
    case Phase::kWaiting:
      *reason = ShedReason::kIdle;
      return true;
    case Phase::kHead:
      *reason = *slow ? ShedReason::kSlowHead : ShedReason::kOldHead;
      return true;
    case Phase::kBody:
      *reason = ShedReason::kSlowBody;
      return *slow;  // a body that comes at the rate is work under way
    case Phase::kBusy:
      break;
  }
  return false;
}

PeerKey PeerKeyOf(const unsigned char* bytes, size_t size, const std::vector<Ipv6Prefix>& local) {
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  PeerKey key;
  if (size == 16 && memcmp(bytes, kMapped, sizeof kMapped) == 0) {
    bytes += 12;
    size = 4;
  }
  if (size == 4) {
    key.loopback = bytes[0] == 127;
    key.bytes[0] = 4;
    key.bytes[1] = 32;
    std::copy(bytes, bytes + 4, key.bytes.begin() + 2);
  } else if (size == 16) {
    key.loopback = memcmp(bytes, kLoopback6, 16) == 0;
    const bool neighbour = OnLocalLink(bytes, local);
    key.bytes[0] = 6;
    key.bytes[1] = neighbour ? 128 : 64;
    // For a /64 only 8 bytes are copied; the rest stay zero, so its hosts compare equal.
    std::copy(bytes, bytes + (neighbour ? 16 : 8), key.bytes.begin() + 2);
  }
  return key;
}

std::string PeerKeyText(const PeerKey& key) {
  const unsigned char* address = key.bytes.data() + 2;
  if (key.bytes[0] == 4) return PeerText(address, 4);
  if (key.bytes[0] != 6) return "-";
  std::string text = PeerText(address, 16);
  return key.bytes[1] == 128 ? text : text + "/" + std::to_string(key.bytes[1]);
}

// A cap of 1000 gives 125, one of 20 gives 8, one of 5 gives 5.
size_t PeerShares::ShareOf(size_t cap) { return std::max(cap / 8, std::min<size_t>(cap, 8)); }

bool PeerShares::Allows(const PeerKey& peer) const {
  if (peer.loopback) return true;
  auto it = held_.find(peer);
  return it == held_.end() || it->second < share_;
}

void PeerShares::Add(const PeerKey& peer) {
  if (!peer.loopback) ++held_[peer];
}

void PeerShares::Remove(const PeerKey& peer) {
  if (peer.loopback) return;
  auto it = held_.find(peer);
  // Erasing at zero keeps the map to peers that still hold a connection.
  if (it != held_.end() && --it->second == 0) held_.erase(it);
}

}  // namespace webapi_host

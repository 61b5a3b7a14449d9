// Counts of unauthenticated requests by kind and by peer over one summary
// interval (request_summary.h), for the log's line that stands in for
// their access lines. At most kMaxPeers peers are told apart in an
// interval; requests of peers beyond them count in the totals only.
//
// Thread-safety: Count from any thread (the connections' strands), under
// one mutex (a map lookup: far less than the log line it replaces); Lines
// from one thread (the listener's strand).
#ifndef VORN_HOST_REQUEST_TALLY_H_
#define VORN_HOST_REQUEST_TALLY_H_

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/ops/request_summary.h"
#include "host/server/connection_shedding.h"

namespace webapi_host {

class RequestTally {
 public:
  static constexpr size_t kMaxPeers = 1024;

  explicit RequestTally(int64_t now_ms) : last_ms_(now_ms) {}

  void Count(RequestKind kind, const PeerKey& peer);
  // The summary of what was counted since the last call (or the start),
  // naming the `top` peers counted most; the tally starts again.
  std::vector<std::string> Lines(int64_t now_ms, size_t top);

 private:
  std::mutex mu_;
  RequestCounts all_;                       // under mu_
  std::map<PeerKey, RequestCounts> peers_;  // under mu_
  int64_t last_ms_;                         // Lines' thread only
};

}  // namespace webapi_host

#endif  // VORN_HOST_REQUEST_TALLY_H_

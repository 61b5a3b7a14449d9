// The most recent audited unpairings, kept in memory for the page's history
// view (GET /audit): a ring of the last kMaxKept delete calls that the audit
// trail recorded, whatever their outcome (its bounds: server_limits.h).
// It is lost when the host stops; the journal keeps the full trail.
//
// Each entry holds the audit line's fields as JSON: "time" (milliseconds
// since the epoch), "peer", "token" ("full" or "read-only"), "api",
// "status", "outcome", "id_type" (a string, the JSON text of another value,
// or null when absent) and "ids" (the ids as received: a string id as one
// element, an array's strings in order, any other value as its JSON text),
// at most kMaxIds of them, each cut at kMaxIdBytes; "more_ids" counts
// those left out, so the ring holds a few megabytes at most. Bytes that are not UTF-8 stay as
// JsonCpp writes them.
//
// Thread-safety: Add and Render from any thread; one mutex guards the ring.
#ifndef VORN_HOST_RECENT_UNPAIRINGS_H_
#define VORN_HOST_RECENT_UNPAIRINGS_H_

#include <json/json.h>
#include <stddef.h>

#include <deque>
#include <mutex>
#include <string>

#include "host/core/server_limits.h"

namespace webapi_host {

struct AuditRecord;

class RecentUnpairings {
 public:
  static constexpr size_t kMaxKept = kMaxRecentUnpairings;
  static constexpr size_t kMaxIds = kMaxRecentIds;
  static constexpr size_t kMaxIdBytes = kMaxRecentIdBytes;

  void Add(const AuditRecord& record);

  // {"success":true,"data":{"unpairings":[...],"max_kept":N}}, newest first.
  std::string Render() const;

 private:
  mutable std::mutex mu_;
  std::deque<Json::Value> kept_;  // oldest first
};

}  // namespace webapi_host

#endif  // VORN_HOST_RECENT_UNPAIRINGS_H_

// The ring of recent unpairings and its JSON answer.
#include "host/ops/recent_unpairings.h"

#include <chrono>

#include "host/auth/token.h"
#include "host/core/json_text.h"
#include "host/ops/audit.h"

namespace webapi_host {

namespace {

// Turns each audit record into a JSON entry, keeps the newest entries in a ring and writes them
// out as one line. Add builds its entry, ids cut to size, before it takes the lock, so the lock
// covers only the change to the ring. Render copies the entries under the same lock, from the
// back, and makes the text after releasing it.
std::string Cut(std::string text) {
  if (text.size() > RecentUnpairings::kMaxIdBytes) text.resize(RecentUnpairings::kMaxIdBytes);
  return text;
}

// A string is taken without quotes, since WriteJsonLine would add them; both forms are cut.
Json::Value IdText(const Json::Value& value) {
  return Json::Value(Cut(value.isString() ? value.asString() : WriteJsonLine(value)));
}

}  // namespace

void RecentUnpairings::Add(const AuditRecord& record) {
  Json::Value entry(Json::objectValue);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  entry["time"] = Json::Int64(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  entry["peer"] = record.peer;
  entry["token"] = AccessName(record.access);
  entry["api"] = record.api;
  entry["status"] = record.status;
  entry["outcome"] = record.outcome;
  entry["id_type"] = record.id_type == nullptr || record.id_type->isNull()
                         ? Json::Value()
                         : IdText(*record.id_type);
  Json::Value ids(Json::arrayValue);
  Json::ArrayIndex more = 0;
  if (record.id != nullptr && record.id->isArray()) {
    for (const Json::Value& id : *record.id) {
      // With kMaxIds + 3 ids, the first kMaxIds are kept and more_ids becomes 3.
      if (ids.size() < kMaxIds) {
        ids.append(IdText(id));
      } else {
        ++more;
      }
    }
  } else if (record.id != nullptr && !record.id->isNull()) {
    ids.append(IdText(*record.id));
  }
  entry["ids"] = std::move(ids);
  entry["more_ids"] = more;
  std::lock_guard<std::mutex> lock(mu_);
  // Dropping the oldest before the push keeps the ring from ever exceeding kMaxKept.
  if (kept_.size() >= kMaxKept) kept_.pop_front();
  kept_.push_back(std::move(entry));
}

std::string RecentUnpairings::Render() const {
  Json::Value answer(Json::objectValue);
  answer["success"] = true;
  Json::Value& data = answer["data"];
  data["max_kept"] = Json::UInt64(kMaxKept);
  Json::Value& list = data["unpairings"] = Json::Value(Json::arrayValue);
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) list.append(*it);
  }
  return WriteJsonLine(answer) + "\n";
}

}  // namespace webapi_host

// The summary line of unauthenticated requests.
#include "host/ops/request_summary.h"

#include "host/ops/attack_summary.h"

namespace webapi_host {

namespace {

// "80,000 healthz, 40,000 unauthorized"
std::string ByKind(const RequestCounts& counts) {
  std::string out;
  // The kinds come out in the order RequestKind declares them, and kCount ends the walk, so a new
  // kind belongs before it. One without its own case in KindName would read as "other".
  for (int i = 0; i < static_cast<int>(RequestKind::kCount); ++i) {
    if (counts.by_kind[i] == 0) continue;
    if (!out.empty()) out += ", ";
    out += WithThousands(counts.by_kind[i]) + " " + KindName(static_cast<RequestKind>(i));
  }
  return out;
}

}  // namespace

RequestKind KindOf(std::string_view route, int status) {
  // The status is tested before the route: a "healthz" request answered 405 counts as kOther, and
  // as kHealth only below 400.
  if (status == 401) return RequestKind::kUnauthorized;
  if (status >= 400) return RequestKind::kOther;
  if (route == "healthz") return RequestKind::kHealth;
  if (route == "page") return RequestKind::kPage;
  return RequestKind::kOther;
}

const char* KindName(RequestKind kind) {
  switch (kind) {
    case RequestKind::kHealth:
      return "healthz";
    case RequestKind::kPage:
      return "page";
    case RequestKind::kUnauthorized:
      return "unauthorized";
    default:
      return "other";
  }
}

uint64_t RequestCounts::Total() const {
  uint64_t total = 0;
  for (uint64_t n : by_kind) total += n;
  return total;
}

std::vector<std::string> SummariseRequests(const RequestCounts& all,
                                           const std::vector<PeerRequests>& top, int64_t seconds) {
  const uint64_t total = all.Total();
  // Returning here also keeps the first parentheses from ever being empty.
  if (total == 0) return {};
  // An interval under one second, or a negative one, is written as 1 s.
  std::string line = "answered " + WithThousands(total) + " unauthenticated request" +
                     (total == 1 ? "" : "s") + " in the last " +
                     std::to_string(seconds < 1 ? 1 : seconds) + " s (" + ByKind(all) + ")";
  // The peers keep the caller's order, nothing is sorted here; with `top` empty the line ends
  // after the totals.
  for (size_t i = 0; i < top.size(); ++i) {
    line += i == 0 ? "; most from " : ", ";
    line += top[i].peer + " (" + ByKind(top[i].counts) + ")";
  }
  return {line};
}

}  // namespace webapi_host

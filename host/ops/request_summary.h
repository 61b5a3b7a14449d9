// The log's summary of unauthenticated requests: those that carried no
// token that was checked and found good (/healthz, the page's files, 401s,
// and every request refused before its token was looked at). They get no
// access line each, so that no client without a token can make the log
// grow with its requests; instead at most one line per interval counts
// them by kind and names the peers behind the most, e.g.
//
//   answered 120,000 unauthenticated requests in the last 10 s (80,000 healthz,
//   40,000 unauthorized); most from 127.0.0.1 (79,990 healthz, 40,000 unauthorized),
//   192.0.2.7 (10 healthz)
//
// (one line), with kRequestSummaryForm the form. Kinds with no request are
// left out; peers are named as the other summaries name them (PeerKeyText).
//
// Thread-safety: pure functions.
#ifndef VORN_HOST_REQUEST_SUMMARY_H_
#define VORN_HOST_REQUEST_SUMMARY_H_

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace webapi_host {

constexpr char kRequestSummaryForm[] =
    "answered N unauthenticated requests in the last S s (N KIND, ...); most from PEER (N KIND, "
    "...), ...";

// What an unauthenticated request was: GET /healthz, a file of the page
// (or its settings), a 401, or any other refusal (400, 404, 405, 413...).
enum class RequestKind { kHealth, kPage, kUnauthorized, kOther, kCount };

// The kind of an answer of `status` to a request of the route family
// labelled `route` (router.h).
RequestKind KindOf(std::string_view route, int status);

// The kind's name in the line: "healthz", "page", "unauthorized", "other".
const char* KindName(RequestKind kind);

struct RequestCounts {
  uint64_t by_kind[static_cast<int>(RequestKind::kCount)] = {};
  uint64_t Total() const;
};

struct PeerRequests {
  std::string peer;
  RequestCounts counts;
};

// The line for `all` requests of the last `seconds`, naming `top` (most
// first); none when `all` is empty.
std::vector<std::string> SummariseRequests(const RequestCounts& all,
                                           const std::vector<PeerRequests>& top, int64_t seconds);

}  // namespace webapi_host

#endif  // VORN_HOST_REQUEST_SUMMARY_H_

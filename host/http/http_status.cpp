// The statuses of host faults and their messages.
#include "host/http/http_status.h"

namespace webapi_host {

const std::vector<FaultStatus>& FaultStatuses() {
  static const std::vector<FaultStatus> statuses = {
      {400, "malformed request",
       "a malformed request: an HTTP/1.1 request without a `Host` line, or any request with two "
       "(HTTP/1.0 may leave it out; the connection is closed), a request line or header that is "
       "not well formed (folded header lines included), body framing that cannot be trusted "
       "(`Content-Length` with `Transfer-Encoding`, two or a malformed `Content-Length`; the "
       "connection is closed), a body that is not JSON (or nested more than 64 deep) or not an "
       "object, api/version/method missing or mistyped, params not an object, a name given twice "
       "in a query"},
      {401, "missing or wrong credential",
       "missing, malformed or wrong credential (no handler runs)"},
      {403, "forbidden",
       "the read-only token asked for a method other than `list` or `get` of a loaded module "
       "(`delete` included); no handler runs"},
      {404, "not found",
       "no loaded module answers the API, version or method; an unknown path or page file"},
      {405, "method not allowed",
       "another HTTP method (HEAD included): `/webapi` takes GET and POST, the page, `/healthz`, "
       "`/metrics`, `/access` and `/audit` GET"},
      {413, "request body too large",
       "body over `--max-body`, whether sent with a length, chunked or compressed (the limit "
       "counts decompressed bytes)"},
      {414, "request URI too long", "query over `--max-query`, or a request line over 16 KiB"},
      {415, "unsupported content encoding",
       "a `Content-Encoding` other than identity, gzip or deflate"},
      {431, "request header too large", "a request head (line and headers) over 16 KiB"},
      {500, "internal error", "a handler threw or gave no answer"},
      {501, "not implemented", "a transfer coding other than chunked"},
      {502, "registry process failed",
       "with `--registry-socket`: the link to the registry process broke or timed out during "
       "the call, so whether it ran is unknown (a `delete` is never sent again)"},
      {503, "server busy",
       "`--max-queue` requests already waiting (for a handler, or for answer memory); with "
       "`--registry-socket`, the registry process cannot be reached (the call did not run); "
       "with `Retry-After: 1`"},
  };
  return statuses;
}

const char* StatusMessage(int status) {
  for (const FaultStatus& fault : FaultStatuses()) {
    if (fault.status == status) return fault.message;
  }
  return "request failed";
}

}  // namespace webapi_host

// The HTTP statuses of `webapi-host serve`: what each one means to a
// client, and the message of its JSON body. This is the contract: the
// manual page's table of statuses is made from FaultStatuses, and the API
// reference's table (docs/api.md) is checked against it.
//
// A module's answer is always 200 with the answer envelope (api_call.h).
// Every other status carries {"success":false,"error":{"message":M}}, M
// being its `message`. With them go: "WWW-Authenticate: Bearer" with 401;
// "Allow: GET, POST" with 405 on /webapi, "Allow: GET" on the page,
// /healthz, /metrics, /access and /audit; "Retry-After: 1" with 503. The
// head limit of 414 and 431 is kMaxHeadBytes (server_limits.h, with the
// other limits).
//
// Statuses other than 200 for a request whose body was not read in full
// end the connection after the answer ("Connection: close"); 400 for bad
// framing, 431 and 414 always do.
//
// Thread-safety: pure functions over constant data.
#ifndef VORN_HOST_HTTP_STATUS_H_
#define VORN_HOST_HTTP_STATUS_H_

#include <vector>

namespace webapi_host {

// One status a host fault answers with.
struct FaultStatus {
  int status;
  const char* message;  // the body's
  const char* meaning;  // when it is answered, in the documents' words
                        // (Markdown: `code` in backquotes)
};

// Every status of a host fault, in increasing order.
const std::vector<FaultStatus>& FaultStatuses();

// The reason phrase-like message of a host fault with `status`.
const char* StatusMessage(int status);

}  // namespace webapi_host

#endif  // VORN_HOST_HTTP_STATUS_H_

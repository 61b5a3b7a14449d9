// The HTTP statuses of `webapi-host serve`: what each one means to a
// client, and the message of its JSON body. This is the contract; the
// API reference (docs/api.md) says it in users' words.
//
// A module's answer is always 200 with the answer envelope (api_call.h).
// Every other status carries {"success":false,"error":{"message":M}}:
//   400 malformed request: a request line or header that is not well
//       formed (a folded header line included), body framing that cannot
//       be trusted (Content-Length and Transfer-Encoding together, two or
//       a malformed Content-Length), a body that is not JSON or not an
//       object, api/version/method missing or mistyped, params not an
//       object, a name given twice in a query, JSON nested too deeply, a
//       body that could not be read
//   401 missing, malformed or wrong credential (no handler runs);
//       answered with "WWW-Authenticate: Bearer"
//   403 the read-only token asked for a call other than list or get of a
//       loaded module (delete included)
//   404 no loaded module answers (api, version, method); a path that is
//       neither /webapi nor a file of the page
//   405 another HTTP method (HEAD included) on /webapi ("Allow: GET, POST")
//       or on the page, /healthz, /metrics or /access ("Allow: GET")
//   413 body over --max-body, counted after decompression
//   414 query over --max-query, or a request line longer than the head limit
//   415 a Content-Encoding other than identity, gzip or deflate
//   431 a request head (line and headers) over kMaxHeadBytes
//       (server_limits.h, with the other limits)
//   500 a handler that threw or answered nothing
//   501 a transfer coding other than chunked
//   503 every handler slot busy and the queue full ("Retry-After: 1")
//
// Statuses other than 200 for a request whose body was not read in full
// end the connection after the answer ("Connection: close"); 400 for bad
// framing, 431 and 414 always do.
//
// Thread-safety: a pure function.
#ifndef VORN_HOST_HTTP_STATUS_H_
#define VORN_HOST_HTTP_STATUS_H_

namespace webapi_host {

// The reason phrase-like message of a host fault with `status`.
const char* StatusMessage(int status);

}  // namespace webapi_host

#endif  // VORN_HOST_HTTP_STATUS_H_

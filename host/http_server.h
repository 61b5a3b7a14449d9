// The HTTP interface of the host: `webapi-host serve`.
//
//   POST /webapi  body {"api":A,"version":V,"method":M,"params":{...}}
//   GET  /webapi?api=A&version=V&method=M&NAME=VALUE...
//
// Every /webapi request must carry "Authorization: Bearer TOKEN". A module's
// answer is HTTP 200 with the answer envelope (see api_call.h); host-level
// faults get an HTTP status and {"success":false,"error":{"message":...}}:
//   400 malformed request (body not JSON or not an object, api/method not a
//       string, version not an integer, params not an object, a name given
//       twice in a query, JSON nested deeper than kMaxJsonDepth), or body
//       framing that cannot be trusted (both Content-Length and
//       Transfer-Encoding, a repeated or malformed Content-Length), or a
//       body that could not be read (broken chunks, a timeout)
//   401 missing, malformed or wrong credential (no handler runs)
//   404 no loaded module answers (api, version, method), or another path
//   405 another HTTP method on /webapi
//   413 body over the limit
//   414 query over its limit, or a request line over the HTTP library's
//   500 a handler that threw or answered nothing
//   501 a transfer coding other than chunked
//
// Path, method, credential, framing and a Content-Length over the limit
// are checked from the request's head alone, before any of its body is read
// (and before a client that sent "Expect: 100-continue" is told to go on).
// A POST body is then read counting, and refused with 413 as soon as it
// passes the limit, whether it comes with a Content-Length, in chunks or
// compressed (the limit is on the decoded bytes). A POST with neither
// Content-Length nor Transfer-Encoding has an empty body. A request whose
// body is not read in full (refused, cut off at the limit, or a GET's) is
// answered with "Connection: close", and the connection ends after the
// answer (see http_connection.h), so the rest of a body is never taken for
// a request.
//
// The body's Content-Type is not looked at, except that a multipart form
// is refused as not JSON without being read. In a query, "api" and "method"
// are taken as text; "version" and every parameter value are decoded as
// JSON when they parse as JSON and are a JSON string otherwise.
//
// Requests are served by a fixed pool of threads; handlers run
// concurrently. SIGINT and SIGTERM stop the server: it stops accepting,
// lets the requests in flight finish, and Serve returns.
//
// Every request writes one access line to the system log: HTTP method,
// peer, the API call (api/version/method, or "-"), HTTP status, the
// module's outcome ("success", "error N" or "-") and duration. Nothing of a
// request's headers, query values or body other than the API call's names
// is logged, and those are cut to printable ASCII.
//
// Thread-safety: Serve is called once, from the main thread, before any
// other thread is started (it blocks SIGINT and SIGTERM for every thread
// and waits for them on one of its own).
#ifndef VORN_HOST_HTTP_SERVER_H_
#define VORN_HOST_HTTP_SERVER_H_

#include <stddef.h>

#include <string>

#include "platform/webapi/module_loader.h"

namespace webapi_host {

struct ServeOptions {
  std::string host = "127.0.0.1";
  int port = 5080;  // 0: any free port (the one chosen is printed)
  std::string token_file;
  size_t threads = 8;
  size_t max_body = 1024 * 1024;
  size_t max_query = 4096;  // bytes of the raw query string
};

// Parses "HOST:PORT" ("[ADDR]:PORT" for IPv6). False when malformed.
bool ParseListen(const std::string& text, std::string* host, int* port);

// Serves until SIGINT or SIGTERM. Prints the token file's path and the URL
// on standard output (and a warning on standard error when the token file
// is open to other users). Returns the process exit code: 0 after a clean stop,
// 2 when the server could not start (message on standard error).
int Serve(const VORN::ModuleLoader& loader, const ServeOptions& options);

}  // namespace webapi_host

#endif  // VORN_HOST_HTTP_SERVER_H_

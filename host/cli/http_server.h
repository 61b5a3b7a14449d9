// `webapi-host serve`: the HTTP interface of the host, put together: the
// tokens, TLS, the listener, its connections and threads (http_listener.h),
// the admission of handlers (handler_gate.h), the log path (log_sink.h),
// the metrics (metrics.h), the audit trail (audit.h) and readiness
// (readiness.h).
//
// The statuses and their meaning are in http_status.h; the API's request
// forms in api_request.h; the page's paths in router.h.
//
// SIGINT and SIGTERM stop the server: it stops accepting, closes idle and
// slow connections at once, lets running handlers finish (at most
// kStopGraceSeconds) and Serve returns 0, whatever the clients do.
//
// Thread-safety: Serve is called once, from the main thread, before any
// other thread is started (it blocks SIGINT and SIGTERM for every thread
// and waits for them on one of its own).
#ifndef VORN_HOST_HTTP_SERVER_H_
#define VORN_HOST_HTTP_SERVER_H_

#include <stddef.h>

#include <string>

#include "host/core/server_limits.h"
#include "platform/webapi/module_loader.h"

namespace webapi_host {

struct ServeOptions {
  std::string host = "127.0.0.1";
  int port = 5080;  // 0: any free port (the one chosen is printed)
  std::string token_file;
  std::string read_token_file;  // the read-only token's, or none
  ServerLimits limits;
  std::string tls_cert;  // both or neither
  std::string tls_key;
  bool insecure_http = false;  // plain HTTP beyond loopback
};

// Parses "HOST:PORT" ("[ADDR]:PORT" for IPv6). False when malformed.
bool ParseListen(const std::string& text, std::string* host, int* port);

// Serves until SIGINT or SIGTERM. Prints the token files' paths and the URL
// on standard output; tells a service manager when it is ready and when it
// stops (readiness.h). Returns the process exit code (exit_codes.h):
// kExitOk after a clean stop, kExitFailure when the server could not start
// (message on standard error).
int Serve(const VORN::ModuleLoader& loader, const ServeOptions& options);

}  // namespace webapi_host

#endif  // VORN_HOST_HTTP_SERVER_H_

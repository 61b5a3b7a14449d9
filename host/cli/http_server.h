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
// slow connections at once and lets running handlers finish (at most
// kStopGraceSeconds), whatever the clients do. When they all finished,
// Serve returns 0; when a handler is still running then, Serve does not
// return: it gives the audit trail and the log a moment to write what
// they hold and ends the process with _exit(0), so that the module is
// never unloaded under the handler.
//
// Thread-safety: Serve is called once, from the main thread, before any
// other thread is started (it blocks SIGINT and SIGTERM for every thread
// and waits for them on one of its own).
#ifndef VORN_HOST_HTTP_SERVER_H_
#define VORN_HOST_HTTP_SERVER_H_

#include "host/cli/serve_options.h"
#include "platform/webapi/module_loader.h"

namespace webapi_host {

// Serves until SIGINT or SIGTERM. Prints the token files' paths and the URL
// on standard output; tells a service manager when it is ready and when it
// stops (readiness.h). Returns the process exit code (exit_codes.h):
// kExitOk after a clean stop, kExitFailure when the server could not start
// (message on standard error). After a stop that left a handler running it
// does not return but ends the process with exit code kExitOk (see above).
// `loader`: the modules, loaded in this process; nullptr: the calls go to
// the registry process at options.registry_socket (registry_client.h).
int Serve(const VORN::ModuleLoader* loader, const ServeOptions& options);

}  // namespace webapi_host

#endif  // VORN_HOST_HTTP_SERVER_H_

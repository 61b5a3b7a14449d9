// The answers of the host's own routes beside the API and the page:
//   GET /healthz  200 "ok\n" (text/plain), no credential: the host is up
//                 and serving; it reads no registry and runs no handler
//   GET /metrics  200, the metrics page in Prometheus's text format
//                 (metrics.h); either token
//   GET /access   200 {"success":true,"data":{"access":"full"}} or
//                 {"success":true,"data":{"access":"read-only"}}: what the
//                 credential may do, for the page; either token
//   GET /audit    200, the recent unpairings (recent_unpairings.h), newest
//                 first; either token: the read-only token sees the history
//                 (it shows no more than list does, and who unpaired), never
//                 changes it
// They are answered on the I/O thread that read the request, without the
// handler gate: each is a few microseconds of work.
//
// Thread-safety: pure functions but for the metrics they read.
#ifndef VORN_HOST_SERVICE_ROUTES_H_
#define VORN_HOST_SERVICE_ROUTES_H_

#include "host/auth/token.h"
#include "host/http/http_answer.h"
#include "host/http/router.h"
#include "host/ops/metrics.h"

namespace webapi_host {

// `kind` is kHealth, kMetrics, kAccess or kAudit; `metrics` nullptr answers an
// empty metrics page.
HttpAnswer AnswerServiceRoute(Route::Kind kind, Access access, const Metrics* metrics,
                              const MetricSources& sources);

}  // namespace webapi_host

#endif  // VORN_HOST_SERVICE_ROUTES_H_

// Routing of a request to what answers it, from its method and path:
//   /webapi           GET and POST: the API (credential needed)
//   /  and  /ui/NAME  GET: a file of the administrator's page (no
//                     credential: the files hold no data)
//   /healthz          GET: liveness, no credential, reads nothing
//   /metrics          GET: the metrics page (either token)
//   /access           GET: what the credential may do (either token)
//   /audit            GET: the recent unpairings (either token)
//   /ui/config.json   GET: the page's settings (no credential): the path of
//                     the server's token file, so that the sign-in can name
//                     it; never the token
//   anything else     404
// Another method on a known path is 405 with the methods it allows.
//
// Thread-safety: pure functions over constant tables, except
// SetPageSettings, which is called once before any request is routed.
#ifndef VORN_HOST_ROUTER_H_
#define VORN_HOST_ROUTER_H_

#include <string>
#include <string_view>

#include "ui/ui_assets.h"

namespace webapi_host {

constexpr char kApiPath[] = "/webapi";
constexpr char kHealthPath[] = "/healthz";
constexpr char kMetricsPath[] = "/metrics";
constexpr char kAccessPath[] = "/access";
constexpr char kAuditPath[] = "/audit";
constexpr char kPageSettingsPath[] = "/ui/config.json";

struct Route {
  enum Kind {
    kApi,
    kAsset,
    kHealth,
    kMetrics,
    kAccess,
    kAudit,
    kNotFound,
    kMethodNotAllowed
  } kind = kNotFound;
  const webapi_ui::Asset* asset = nullptr;  // kAsset
  const char* allow = nullptr;              // kMethodNotAllowed: the Allow value
};

// `target` is the request target as sent (path and query).
Route RouteRequest(std::string_view method, std::string_view target);

// Sets what /ui/config.json answers: {"token_file":PATH}, with PATH the
// absolute form of `token_file`. Until it is called the answer is {}.
void SetPageSettings(const std::string& token_file);

// The path of `target` (before any '?') and its query (after it, "" when
// there is none).
std::string_view TargetPath(std::string_view target);
std::string_view TargetQuery(std::string_view target);

// The route's name in metrics: "webapi", "page", "healthz", "metrics",
// "access", "audit" or "none" (no known path; also before a head was routed).
const char* RouteLabel(std::string_view target);

}  // namespace webapi_host

#endif  // VORN_HOST_ROUTER_H_

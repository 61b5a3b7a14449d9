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
// One table (router.cpp) holds each family of paths once: what answers it,
// the methods it takes, its name in the metrics, and whether its answers
// may be cached (those of the API and of the host's own routes never are,
// refusals included). The router, the metrics and the answer's head all
// read it.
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

// A family of paths: its route's name in the metrics, and whether every
// answer to it, refusals included, carries "Cache-Control: no-store".
struct RouteFamily {
  const char* label;  // "webapi", "page", "healthz", "metrics", "access", "audit" or "none"
  bool never_cached;
};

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

// The family of `target`'s path; "none" when no known path is named.
const RouteFamily& RouteFamilyOf(std::string_view target);
// The family of no known path: "none", also before a head was routed.
const RouteFamily& UnknownRouteFamily();
// The place of the family labelled `label` in the table (from 0, "none"
// last), or -1 when no family has that label.
int RouteFamilyIndex(std::string_view label);

}  // namespace webapi_host

#endif  // VORN_HOST_ROUTER_H_

// /healthz, /metrics, /access and /audit.
#include "host/ops/service_routes.h"

#include "host/ops/audit.h"

namespace webapi_host {

HttpAnswer AnswerServiceRoute(Route::Kind kind, Access access, const Metrics* metrics,
                              const MetricSources& sources) {
  HttpAnswer answer;
  switch (kind) {
    case Route::kHealth:
      answer.content_type = "text/plain; charset=utf-8";
      answer.body = "ok\n";
      break;
    case Route::kMetrics:
      answer.content_type = kMetricsContentType;
      // With no metrics the body stays empty, but the content type is still the metrics page's.
      if (metrics != nullptr) answer.body = metrics->Render(sources);
      break;
    case Route::kAccess:
      answer.body =
          std::string(R"({"success":true,"data":{"access":")") + AccessName(access) + "\"}}\n";
      break;
    case Route::kAudit:
      // Without an audit the answer is still a success, with an empty list and a max_kept of 0.
      answer.body =
          sources.audit != nullptr
              ? sources.audit->recent().Render()
              : std::string(R"({"success":true,"data":{"unpairings":[],"max_kept":0}})") + "\n";
      break;
    default:
      // Kinds served elsewhere, such as kAsset, replace the whole answer with a 404.
      answer = FaultAnswer(404);
  }
  return answer;
}

}  // namespace webapi_host

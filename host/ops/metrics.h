// The host's metrics, and the /metrics page in Prometheus's text format.
//
// What the host counts itself lives in a prometheus-cpp registry (its
// counter, gauge and histogram types): requests by route, HTTP method and
// status; module calls by API, version, method and answer ("success" or
// the error code, "failed" when the handler threw or gave no answer);
// call durations by API, version and method; calls refused to the
// read-only token. What others count (the listener's ServerStats, the log
// sink's dropped lines, the audit trail's lines) is read when the page is
// made and rendered beside them; each of those families (name, help, type,
// labels, where its values come from) is named once, in one table. prometheus-cpp's serializer
// writes the text; the page is served by the host's own HTTP layer.
//
// Every label value comes from a bounded set: routes and HTTP methods are
// mapped onto fixed names, and calls are counted only once a loaded
// module answers them, so a client cannot grow the page.
//
// Thread-safety: every member from any thread.
#ifndef VORN_HOST_METRICS_H_
#define VORN_HOST_METRICS_H_

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <stdint.h>

#include <string>
#include <string_view>

namespace webapi_host {

struct ServerStats;
class LogSink;
class AuditTrail;

// The parts that /metrics reads besides the registry; any may be nullptr.
struct MetricSources {
  const ServerStats* stats = nullptr;
  const LogSink* log = nullptr;
  const AuditTrail* audit = nullptr;
};

class Metrics {
 public:
  Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // One answered request. `method` is the request's HTTP method as sent;
  // anything but the usual methods counts as "other".
  void CountRequest(std::string_view route, std::string_view method, int status);
  // One call that a module's handler ran; `answer` is "success", the error
  // code, or "failed".
  void CountCall(const std::string& api, int version, const std::string& method,
                 const std::string& answer, double seconds);
  // A call refused to the read-only token.
  void CountReadOnlyRefusal(const std::string& api, int version, const std::string& method);

  // The page: text/plain; version=0.0.4.
  std::string Render(const MetricSources& sources) const;

 private:
  struct ThreadCache;
  ThreadCache& Cache() const;
  prometheus::Counter& AddRequest(std::string_view route, const std::string& method, int status);

  // Tells this object from one made later at the same address, for the
  // threads' caches.
  const uint64_t serial_;
  prometheus::Registry registry_;
  prometheus::Family<prometheus::Counter>& requests_;
  prometheus::Family<prometheus::Counter>& calls_;
  prometheus::Family<prometheus::Histogram>& durations_;
  prometheus::Family<prometheus::Counter>& read_only_refusals_;
};

// The content type of the metrics page.
constexpr char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace webapi_host

#endif  // VORN_HOST_METRICS_H_

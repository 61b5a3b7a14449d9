// The registry's families, the others' counters, and the page's text.
#include "host/ops/metrics.h"

#include <prometheus/text_serializer.h>

#include <atomic>
#include <unordered_map>
#include <vector>

#include "host/core/server_stats.h"
#include "host/http/router.h"
#include "host/ops/audit.h"
#include "host/ops/log_sink.h"

namespace webapi_host {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

const char* const kMethods[] = {"GET", "POST", "HEAD", "PUT", "DELETE", "OPTIONS", "PATCH"};

std::string MethodLabel(std::string_view method) {
  for (const char* known : kMethods) {
    if (method == known) return known;
  }
  return "other";
}

// One number for a route, a method label and a status below 1000.
uint32_t RequestKey(int route, const std::string& method, int status) {
  uint32_t m = sizeof kMethods / sizeof kMethods[0];  // "other"
  for (uint32_t i = 0; i < sizeof kMethods / sizeof kMethods[0]; ++i) {
    if (method == kMethods[i]) m = i;
  }
  return (static_cast<uint32_t>(route) * 16 + m) * 1000 + static_cast<uint32_t>(status);
}

// Call durations from half a millisecond (a small get) to ten seconds (a
// delete waiting for the registry's semaphore).
const prometheus::Histogram::BucketBoundaries& DurationBuckets() {
  static const prometheus::Histogram::BucketBoundaries kBuckets = {
      0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return kBuckets;
}

// A family of one value (or one per label value) read from elsewhere.
MetricFamily Family(const char* name, const char* help, MetricType type) {
  MetricFamily family;
  family.name = name;
  family.help = help;
  family.type = type;
  return family;
}

void AddValue(MetricFamily* family, double value, const char* label = nullptr,
              const char* label_value = nullptr) {
  ClientMetric metric;
  if (label != nullptr) metric.label.push_back({label, label_value});
  if (family->type == MetricType::Gauge) {
    metric.gauge.value = value;
  } else {
    metric.counter.value = value;
  }
  family->metric.push_back(std::move(metric));
}

void AddStats(const ServerStats& s, std::vector<MetricFamily>* out) {
  auto load = [](const auto& atomic) { return static_cast<double>(atomic.load()); };
  MetricFamily f = Family("webapi_host_connections_accepted_total", "Connections accepted.",
                          MetricType::Counter);
  AddValue(&f, load(s.accepted));
  out->push_back(std::move(f));
  f = Family("webapi_host_connections_open", "Connections open now.", MetricType::Gauge);
  AddValue(&f, load(s.open));
  out->push_back(std::move(f));
  f = Family("webapi_host_connections_refused_total",
             "Connections closed at accept: --max-connections were open (cap), or the peer "
             "held its share of them (peer_share).",
             MetricType::Counter);
  AddValue(&f, load(s.refused_at_cap), "reason", "cap");
  AddValue(&f, load(s.refused_over_share), "reason", "peer_share");
  out->push_back(std::move(f));
  f = Family("webapi_host_connections_shed_total",
             "Open connections closed to make room at --max-connections, by reason.",
             MetricType::Counter);
  const char* shed[] = {"idle", "slow_head", "slow_body", "old_head"};
  static_assert(sizeof shed / sizeof shed[0] == static_cast<size_t>(ShedReason::kCount));
  for (int r = 0; r < static_cast<int>(ShedReason::kCount); ++r) {
    AddValue(&f, load(s.shed_by_reason[r]), "reason", shed[r]);
  }
  out->push_back(std::move(f));
  f = Family("webapi_host_connections_deadline_closed_total",
             "Connections closed by a deadline, by deadline.", MetricType::Counter);
  const char* names[] = {"idle", "head", "body", "write"};
  static_assert(sizeof names / sizeof names[0] == static_cast<size_t>(Deadline::kCount));
  for (int d = 0; d < static_cast<int>(Deadline::kCount); ++d) {
    AddValue(&f, load(s.closed_by_deadline[d]), "deadline", names[d]);
  }
  out->push_back(std::move(f));
  f = Family("webapi_host_connections_silent_closed_total",
             "Of the connections closed by the idle deadline, those that never sent a request.",
             MetricType::Counter);
  AddValue(&f, load(s.closed_silent));
  out->push_back(std::move(f));
  f = Family("webapi_host_queue_depth", "Calls waiting for a free handler now.", MetricType::Gauge);
  AddValue(&f, load(s.queued));
  out->push_back(std::move(f));
  f = Family("webapi_host_busy_refusals_total",
             "Requests answered 503: every handler busy and the queue full.", MetricType::Counter);
  AddValue(&f, load(s.busy_refused));
  out->push_back(std::move(f));
  f = Family("webapi_host_tls_handshake_failures_total", "TLS handshakes that failed.",
             MetricType::Counter);
  AddValue(&f, load(s.tls_handshake_failed));
  out->push_back(std::move(f));
  f = Family("webapi_host_answer_bytes_total", "Bytes of answers written, head and body.",
             MetricType::Counter);
  AddValue(&f, load(s.answer_bytes));
  out->push_back(std::move(f));
  f = Family("webapi_host_answer_memory_bytes",
             "Bytes of answers being made or written now, as charged to --answer-memory.",
             MetricType::Gauge);
  AddValue(&f, load(s.answer_memory));
  out->push_back(std::move(f));
  f = Family("webapi_host_answer_memory_waits_total",
             "Calls that waited in the queue for answer memory.", MetricType::Counter);
  AddValue(&f, load(s.budget_waits));
  out->push_back(std::move(f));
}

void AddAudit(const AuditTrail& audit, std::vector<MetricFamily>* out) {
  MetricFamily f = Family("webapi_host_audit_lines_total", "Audit lines written, by destination.",
                          MetricType::Counter);
  AddValue(&f, static_cast<double>(audit.journal_lines()), "sink", "journal");
  AddValue(&f, static_cast<double>(audit.log_lines()), "sink", "log");
  out->push_back(std::move(f));
  f = Family("webapi_host_audit_lines_dropped_total",
             "Audit lines dropped: their queue was full or the log dropped them.",
             MetricType::Counter);
  AddValue(&f, static_cast<double>(audit.dropped()));
  out->push_back(std::move(f));
  f = Family("webapi_host_audit_journal_failures_total",
             "Audit lines the journal refused (each then went to the log).", MetricType::Counter);
  AddValue(&f, static_cast<double>(audit.journal_failures()));
  out->push_back(std::move(f));
}

}  // namespace

namespace {
std::atomic<uint64_t> g_next_serial{1};
}  // namespace

Metrics::Metrics()
    : serial_(g_next_serial.fetch_add(1)),
      requests_(prometheus::BuildCounter()
                    .Name("webapi_host_http_requests_total")
                    .Help("HTTP requests answered, by route, method and status.")
                    .Register(registry_)),
      calls_(prometheus::BuildCounter()
                 .Name("webapi_host_module_calls_total")
                 .Help("Calls that a module's handler ran, by method and answer (success, the "
                       "error code, or failed).")
                 .Register(registry_)),
      durations_(prometheus::BuildHistogram()
                     .Name("webapi_host_module_call_duration_seconds")
                     .Help("Time a module's handler took, by method.")
                     .Register(registry_)),
      read_only_refusals_(prometheus::BuildCounter()
                              .Name("webapi_host_read_only_refusals_total")
                              .Help("Calls refused (403) to the read-only token, by method.")
                              .Register(registry_)) {}

// The metrics of one thread's recent label sets, so that a request costs a
// lookup here rather than the family's lock and label map (the library
// keeps every metric at one address for the family's life).
struct Metrics::ThreadCache {
  // One method's call metrics: its histogram and its counters by answer.
  struct Calls {
    prometheus::Histogram* durations = nullptr;
    std::vector<std::pair<std::string, prometheus::Counter*>> by_answer;
  };
  uint64_t owner = 0;  // the serial of the Metrics it holds pointers into
  std::unordered_map<uint32_t, prometheus::Counter*> requests;  // by RequestKey
  std::unordered_map<std::string, Calls> calls;                 // by "api\nversion\nmethod"
};

Metrics::ThreadCache& Metrics::Cache() const {
  thread_local ThreadCache cache;
  if (cache.owner != serial_) {
    cache.owner = serial_;
    cache.requests.clear();
    cache.calls.clear();
  }
  return cache;
}

void Metrics::CountRequest(std::string_view route, std::string_view method, int status) {
  const std::string m = MethodLabel(method);
  const int r = RouteFamilyIndex(route);
  prometheus::Counter* counter = nullptr;
  if (r >= 0 && status >= 0 && status < 1000) {
    prometheus::Counter*& cached = Cache().requests[RequestKey(r, m, status)];
    if (cached == nullptr) cached = &AddRequest(route, m, status);
    counter = cached;
  } else {
    counter = &AddRequest(route, m, status);  // not a route the listener gives
  }
  counter->Increment();
}

prometheus::Counter& Metrics::AddRequest(std::string_view route, const std::string& method,
                                         int status) {
  return requests_.Add(
      {{"route", std::string(route)}, {"method", method}, {"status", std::to_string(status)}});
}

void Metrics::CountCall(const std::string& api, int version, const std::string& method,
                        const std::string& answer, double seconds) {
  const std::string v = std::to_string(version);
  std::string key;
  key.reserve(api.size() + v.size() + method.size() + 2);
  key.append(api).append(1, '\n').append(v).append(1, '\n').append(method);
  ThreadCache::Calls& calls = Cache().calls[key];
  if (calls.durations == nullptr) {
    calls.durations =
        &durations_.Add({{"api", api}, {"version", v}, {"method", method}}, DurationBuckets());
  }
  calls.durations->Observe(seconds);
  prometheus::Counter* counter = nullptr;
  for (const auto& entry : calls.by_answer) {
    if (entry.first == answer) counter = entry.second;
  }
  if (counter == nullptr) {
    counter = &calls_.Add({{"api", api}, {"version", v}, {"method", method}, {"answer", answer}});
    calls.by_answer.emplace_back(answer, counter);
  }
  counter->Increment();
}

void Metrics::CountReadOnlyRefusal(const std::string& api, int version, const std::string& method) {
  read_only_refusals_.Add({{"api", api}, {"version", std::to_string(version)}, {"method", method}})
      .Increment();
}

std::string Metrics::Render(const MetricSources& sources) const {
  std::vector<MetricFamily> families = registry_.Collect();
  if (sources.stats != nullptr) AddStats(*sources.stats, &families);
  if (sources.log != nullptr) {
    MetricFamily f =
        Family("webapi_host_log_lines_dropped_total",
               "Log lines dropped because standard error did not keep up.", MetricType::Counter);
    AddValue(&f, static_cast<double>(sources.log->Dropped()));
    families.push_back(std::move(f));
  }
  if (sources.audit != nullptr) AddAudit(*sources.audit, &families);
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace webapi_host

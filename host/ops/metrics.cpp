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

// Counts requests, module calls and refusals in a registry, and joins them with counters kept
// elsewhere into one page of text. CountRequest and CountCall look first in a per-thread cache of
// metric pointers and go to the registry's families only for a label set that is new to the
// thread; a serial number tells a thread that its cache belongs to another Metrics object. Render
// collects the registry, then AddSourced walks a fixed table whose rows read the outside counters
// through function pointers.
const char* const kMethods[] = {"GET", "POST", "HEAD", "PUT", "DELETE", "OPTIONS", "PATCH"};

// The comparison is exact, so "get" becomes "other" just as an unknown method does; this bounds
// the label to eight values.
std::string MethodLabel(std::string_view method) {
  for (const char* known : kMethods) {
    if (method == known) return known;
  }
  return "other";
}

// One number for a route, a method label and a status below 1000.
uint32_t RequestKey(int route, const std::string& method, int status) {
  // One past the last index, kept when the loop finds no match.
  uint32_t m = sizeof kMethods / sizeof kMethods[0];  // "other"
  for (uint32_t i = 0; i < sizeof kMethods / sizeof kMethods[0]; ++i) {
    if (method == kMethods[i]) m = i;
  }
  // The status fills the three lowest decimal digits and the method number one of 16 slots: route
  // 2, POST, 404 gives (2 * 16 + 1) * 1000 + 404 = 33404. With more than 15 known methods, "other"
  // would run into the next route's keys, so the factor would have to grow.
  return (static_cast<uint32_t>(route) * 16 + m) * 1000 + static_cast<uint32_t>(status);
}

// Call durations from half a millisecond (a small get) to ten seconds (a
// delete waiting for the registry's semaphore).
const prometheus::Histogram::BucketBoundaries& DurationBuckets() {
  // Inclusive upper bounds, which must stay in ascending order: 0.003 s falls into the 0.005
  // bucket, and a call over 10 s only into the +Inf bucket that the library adds.
  static const prometheus::Histogram::BucketBoundaries kBuckets = {
      0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return kBuckets;
}

// The library's values are doubles, so a count above 2^53 loses its last digits.
double Load(const std::atomic<uint64_t>& a) { return static_cast<double>(a.load()); }
double Load(const std::atomic<int64_t>& a) { return static_cast<double>(a.load()); }

// Where a family of the table reads its values.
enum class Source { kStats, kLog, kAudit };

// One family that others count: its name, help and type, where its values
// come from, and its label with a value for each of its metrics (none: one
// metric without a label). read(sources, i) gives the i-th metric's value.
struct SourcedFamily {
  const char* name;
  const char* help;
  MetricType type;
  // Present checks this source before the row is read, so `read` may dereference only the pointer
  // named here; the others may be null.
  Source source;
  // A plain function pointer, so the table's lambdas must capture nothing.
  double (*read)(const MetricSources& m, int i);
  // A label and its values go together: a label without values would make AddSourced index an
  // empty list, and values without a label would give metrics that nothing tells apart.
  const char* label = nullptr;
  std::vector<const char*> values = {};
};

// Same order as by_reason in the refusals row, which uses the same index.
const char* const kRefusalReasons[] = {"cap", "peer_share", "peer_rate"};
// The position picks both the label and the slot in shed_by_reason, so the order has to follow
// ShedReason.
const char* const kShedReasons[] = {"idle", "slow_head", "slow_body", "old_head"};
const char* const kDeadlines[] = {"idle", "head", "body", "write"};
// Stops the build when a reason is added without a label; it compares the number of entries, not
// their order.
static_assert(sizeof kShedReasons / sizeof kShedReasons[0] ==
              static_cast<size_t>(ShedReason::kCount));
static_assert(sizeof kDeadlines / sizeof kDeadlines[0] == static_cast<size_t>(Deadline::kCount));

// N is deduced from the array, so a name added there reaches the table by itself.
template <size_t N>
std::vector<const char*> Values(const char* const (&names)[N]) {
  return std::vector<const char*>(names, names + N);
}

// Every family that the page reads from others, in the page's order.
const std::vector<SourcedFamily>& SourcedFamilies() {
  using M = const MetricSources&;
  // Built once, on first use; the rows hold no values, so each page reads the counters anew.
  static const std::vector<SourcedFamily> kFamilies = {
      {"webapi_host_connections_accepted_total", "Connections accepted.", MetricType::Counter,
       Source::kStats, [](M m, int) { return Load(m.stats->accepted); }},
      {"webapi_host_connections_open", "Connections open now.", MetricType::Gauge, Source::kStats,
       [](M m, int) { return Load(m.stats->open); }},
      {"webapi_host_connections_refused_total",
       "Connections closed at accept: --max-connections were open (cap), the peer "
       "held its share of them (peer_share), or it opened more than --peer-rate allows "
       "(peer_rate).",
       MetricType::Counter, Source::kStats,
       [](M m, int i) {
         // Index 1, for example, reads refused_over_share and is labelled peer_share.
         const ServerStats::Counter* by_reason[] = {
             &m.stats->refused_at_cap, &m.stats->refused_over_share, &m.stats->refused_over_rate};
         return Load(*by_reason[i]);
       },
       "reason", Values(kRefusalReasons)},
      {"webapi_host_connections_shed_total",
       "Open connections closed to make room at --max-connections, by reason.", MetricType::Counter,
       Source::kStats, [](M m, int i) { return Load(m.stats->shed_by_reason[i]); }, "reason",
       Values(kShedReasons)},
      {"webapi_host_connections_deadline_closed_total",
       "Connections closed by a deadline, by deadline.", MetricType::Counter, Source::kStats,
       [](M m, int i) { return Load(m.stats->closed_by_deadline[i]); }, "deadline",
       Values(kDeadlines)},
      {"webapi_host_connections_silent_closed_total",
       "Of the connections closed by the idle deadline, those that never sent a request.",
       MetricType::Counter, Source::kStats, [](M m, int) { return Load(m.stats->closed_silent); }},
      {"webapi_host_queue_depth", "Calls waiting for a free handler now.", MetricType::Gauge,
       Source::kStats, [](M m, int) { return Load(m.stats->queued); }},
      {"webapi_host_busy_refusals_total",
       "Requests answered 503: every handler busy and the queue full.", MetricType::Counter,
       Source::kStats, [](M m, int) { return Load(m.stats->busy_refused); }},
      {"webapi_host_tls_handshake_failures_total", "TLS handshakes that failed.",
       MetricType::Counter, Source::kStats,
       [](M m, int) { return Load(m.stats->tls_handshake_failed); }},
      {"webapi_host_answer_bytes_total", "Bytes of answers written, head and body.",
       MetricType::Counter, Source::kStats, [](M m, int) { return Load(m.stats->answer_bytes); }},
      {"webapi_host_answer_memory_bytes",
       "Bytes of answers being made or written now, as charged to --answer-memory.",
       MetricType::Gauge, Source::kStats, [](M m, int) { return Load(m.stats->answer_memory); }},
      {"webapi_host_answer_memory_waits_total", "Calls that waited in the queue for answer memory.",
       MetricType::Counter, Source::kStats, [](M m, int) { return Load(m.stats->budget_waits); }},
      {"webapi_host_log_lines_dropped_total",
       "Log lines other than audit lines dropped because standard error did not keep up.",
       MetricType::Counter, Source::kLog,
       [](M m, int) { return static_cast<double>(m.log->Dropped()); }},
      {"webapi_host_audit_lines_total",
       "Audit lines written, by sink: journal, accepted by the journal's socket (journald's "
       "rate limit may still drop them unseen); log, taken whole by standard error.",
       MetricType::Counter,
       Source::kAudit,
       [](M m, int i) {
         // Index 0 is "journal" and 1 is "log", as in the row's values below.
         return static_cast<double>(i == 0 ? m.audit->journal_lines() : m.audit->log_lines());
       },
       "sink",
       {"journal", "log"}},
      {"webapi_host_audit_lines_dropped_total",
       "Audit lines lost: their queue was full, the stop came first, or standard error failed.",
       MetricType::Counter, Source::kAudit,
       [](M m, int) { return static_cast<double>(m.audit->dropped()); }},
      {"webapi_host_audit_journal_failures_total",
       "Audit lines the journal refused (each then went to the log).", MetricType::Counter,
       Source::kAudit, [](M m, int) { return static_cast<double>(m.audit->journal_failures()); }},
  };
  return kFamilies;
}

bool Present(const MetricSources& m, Source source) {
  switch (source) {
    case Source::kStats:
      return m.stats != nullptr;
    case Source::kLog:
      return m.log != nullptr;
    case Source::kAudit:
      return m.audit != nullptr;
  }
  // The switch handles every Source, so only a value outside the enum gets here.
  return false;
}

// The table's families whose source is there, each with its values now.
void AddSourced(const MetricSources& sources, std::vector<MetricFamily>* out) {
  for (const SourcedFamily& row : SourcedFamilies()) {
    // The whole family is left out, so a page without an audit trail shows no audit families
    // rather than zeros.
    if (!Present(sources, row.source)) continue;
    MetricFamily family;
    family.name = row.name;
    family.help = row.help;
    family.type = row.type;
    // Three values give three metrics, i = 0 to 2; a row with none still runs once, for its
    // unlabelled metric.
    const int count = row.values.empty() ? 1 : static_cast<int>(row.values.size());
    for (int i = 0; i < count; ++i) {
      ClientMetric metric;
      if (row.label != nullptr) metric.label.push_back({row.label, row.values[i]});
      // The serializer reads the member that matches the family's type; a value put in the other
      // one would show as 0.
      if (row.type == MetricType::Gauge) {
        metric.gauge.value = row.read(sources, i);
      } else {
        metric.counter.value = row.read(sources, i);
      }
      family.metric.push_back(std::move(metric));
    }
    out->push_back(std::move(family));
  }
}

}  // namespace

namespace {
// Starts at 1 because 0 is the owner of a cache not used yet.
std::atomic<uint64_t> g_next_serial{1};
}  // namespace

// The families are references into registry_, so registry_ has to stay declared before them:
// members are initialised in the order of their declaration.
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
    // Null until this thread first counts a call of the method.
    prometheus::Histogram* durations = nullptr;
    std::vector<std::pair<std::string, prometheus::Counter*>> by_answer;
  };
  uint64_t owner = 0;  // the serial of the Metrics it holds pointers into
  std::unordered_map<uint32_t, prometheus::Counter*> requests;  // by RequestKey
  std::unordered_map<std::string, Calls> calls;                 // by "api\nversion\nmethod"
};

// Each thread has one cache for all Metrics objects, so it needs no lock, but a thread that
// alternates between two objects empties it at each switch.
Metrics::ThreadCache& Metrics::Cache() const {
  thread_local ThreadCache cache;
  // The kept pointers lead into the former owner's registry and may dangle once that is gone, so
  // they are dropped before any lookup.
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
  // Outside these ranges two label sets could share a key: GET with status 1200 would get the key
  // of POST with 200.
  if (r >= 0 && status >= 0 && status < 1000) {
    // A new key starts as a null pointer, and the reference lets the next line fill that slot
    // without a second lookup.
    prometheus::Counter*& cached = Cache().requests[RequestKey(r, m, status)];
    if (cached == nullptr) cached = &AddRequest(route, m, status);
    counter = cached;
  } else {
    counter = &AddRequest(route, m, status);  // not a route the listener gives
  }
  counter->Increment();
}

// Add returns the existing counter for a known label set, so threads that each miss in their own
// cache still count on the same one.
prometheus::Counter& Metrics::AddRequest(std::string_view route, const std::string& method,
                                         int status) {
  return requests_.Add(
      {{"route", std::string(route)}, {"method", method}, {"status", std::to_string(status)}});
}

// One lookup finds the method's entry, which holds the histogram, fed whatever the answer, and one
// counter for each answer seen.
void Metrics::CountCall(const std::string& api, int version, const std::string& method,
                        const std::string& answer, double seconds) {
  const std::string v = std::to_string(version);
  std::string key;
  key.reserve(api.size() + v.size() + method.size() + 2);
  // The newlines keep the parts apart: without them, version 1 with method "2x" and version 12
  // with method "x" would share a key.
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
  // The first time this thread sees this answer from the method; the pointer is remembered for
  // later calls.
  if (counter == nullptr) {
    counter = &calls_.Add({{"api", api}, {"version", v}, {"method", method}, {"answer", answer}});
    calls.by_answer.emplace_back(answer, counter);
  }
  counter->Increment();
}

// Does not use the thread's cache, so each refusal pays for the family's lock and label lookup.
void Metrics::CountReadOnlyRefusal(const std::string& api, int version, const std::string& method) {
  read_only_refusals_.Add({{"api", api}, {"version", std::to_string(version)}, {"method", method}})
      .Increment();
}

// The registry is collected before the outside counters are read, so the values on one page can
// stem from slightly different moments.
std::string Metrics::Render(const MetricSources& sources) const {
  std::vector<MetricFamily> families = registry_.Collect();
  AddSourced(sources, &families);
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace webapi_host

// pair_bench: the list and get handlers on generated pairing registries,
// against one inih parse of the same file as the yardstick of the least work
// any answer needs (reading the file once).
//
// The scale curve: registries of 100, 1,000, 10,000 and 50,000 clients with
// ten shares each. Each is measured
//   - cold: before every iteration the file is replaced by a new inode (a
//     fresh copy renamed over it), so nothing parsed earlier can be reused;
//   - warm: the same file, written once and settled, is read again and
//     again.
// list runs with "additional": ["sync_shares"], limit -1 and sort_by "name";
// get asks for 100 client IDs (fewer for smaller registries). After each
// measured call one inih parse of the same file is timed too, under the
// same conditions (the same preparation before each, alternating which goes
// first), and the table printed after the runs gives each time as the ratio
// of the medians of the calls and of those parses, and the
// log-log slope of each curve between 1,000 and 50,000 clients (1.0 is
// linear growth). Before the runs, the peak resident set of one cold list
// call at 10,000 clients is measured in a child process (its high-water mark
// reset just before the call). The core library's share is shown apart:
// vlibc_scan makes exactly the library calls of one list load and nothing
// else, vlibc_enum_cold is the enumeration alone of a file just replaced (one
// read and parse by the core library), vlibc_enum_warm that of an unchanged
// file (the list of names alone).
//
// Runs isolated by the test-support layer (private mount namespace, tmpfs
// at /usr/vorn/etc), so it must run as root; it never touches the machine's
// registry.
#include <benchmark/benchmark.h>
#include <ini.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host/api/api_call.h"
#include "host/core/answer_text.h"
#include "module/pair_api.h"
#include "platform/vlibc.h"
#include "platform/webapi.h"
#include "testkit/files.h"
#include "testkit/isolation.h"
#include "testkit/registry_text.h"
#include "testkit/rss.h"

namespace {

struct RegistrySize {
  int clients;
  int shares;
};
const RegistrySize kSizes[] = {{100, 1000}, {1000, 10000}, {10000, 100000}, {50000, 500000}};
constexpr int kSizeCount = sizeof(kSizes) / sizeof(kSizes[0]);
constexpr int kRssSize = 2;  // 10,000 clients

struct Registry {
  std::string text;
  std::vector<std::string> get_ids;  // 100 IDs of clients with shares
  int listed = 0;                    // clients that list answers
};

// A registry as the service writes it: "PairedClientInfo", then client and
// share sections in a shuffled order; every client has shares, share
// owners are spread over the clients, names mix letter case so that the
// case-insensitive sort has work to do.
Registry Generate(const RegistrySize& size) {
  std::mt19937_64 rng(20261222u + size.clients);
  std::vector<std::string> ids;
  std::vector<std::string> sections;
  for (int c = 0; c < size.clients; ++c) {
    ids.push_back(vorn_test::RandomClientId(&rng));
    const std::string name =
        (rng() % 2 ? "Workstation-" : "workstation-") + std::to_string(rng() % 100000);
    vorn_test::Section client = vorn_test::ClientSection(ids.back(), name);
    client.pairs.emplace_back("Version", "3.1");
    sections.emplace_back();
    vorn_test::AppendSection(client, &sections.back());
  }
  for (int s = 0; s < size.shares; ++s) {
    const std::string& owner = ids[s < size.clients ? s : rng() % size.clients];
    vorn_test::Section share = vorn_test::ShareSection("share" + std::to_string(s), owner, owner);
    share.pairs.emplace_back("SyncMode", "two-way");
    sections.emplace_back();
    vorn_test::AppendSection(share, &sections.back());
  }
  std::shuffle(sections.begin(), sections.end(), rng);
  Registry r;
  vorn_test::AppendSection(vorn_test::MultiSourceInfo(), &r.text);
  for (const std::string& s : sections) r.text += s;
  const int wanted = std::min(100, size.clients);
  for (int i = 0; i < wanted; ++i) r.get_ids.push_back(ids[rng() % ids.size()]);
  r.listed = size.clients;
  return r;
}

const Registry& GetRegistry(int index) {
  static std::map<int, Registry> cache;
  auto it = cache.find(index);
  if (it == cache.end()) it = cache.emplace(index, Generate(kSizes[index])).first;
  return it->second;
}

// Replaces the registry with a new inode holding `text`.
void InstallRegistry(const std::string& text) {
  if (int err = vorn_test::ReplaceByRename(vorn_test::kRegistryPath, text)) {
    fprintf(stderr, "install registry: %s\n", strerror(err));
    std::exit(1);
  }
}

// The same for the warm runs, which read an unchanged file: waits until the
// new version has settled (the library confirms a version read within a
// clock tick of its last change by its bytes until then).
void InstallSettledRegistry(const std::string& text) {
  InstallRegistry(text);
  usleep(50 * 1000);
}

Json::Value ListParams() {
  Json::Value p(Json::objectValue);
  p["additional"].append("sync_shares");
  p["limit"] = -1;
  p["sort_by"] = "name";
  return p;
}

Json::Value GetParams(const Registry& r) {
  Json::Value p(Json::objectValue);
  p["additional"].append("sync_shares");
  for (const std::string& id : r.get_ids) p["id"].append(id);
  return p;
}

// SetSuccess as webapi-host makes it: the envelope's bytes written from
// the handler's value (api_call.h), no copy of the value kept.
class HostWriter : public VORN::APIResponse::ResultWriter {
 public:
  void Write(const Json::Value& data) override {
    clients = data["clients"].size();
    text.clear();
    webapi_host::AppendSuccessEnvelope(data, &text);
  }
  unsigned clients = 0;
  webapi_host::AnswerText text;
};

// One handler call, answered as the host answers it (the time includes
// SetSuccess's writing of the answer and the handler freeing its value);
// false (and the benchmark skipped) on a wrong answer.
bool CallOnce(benchmark::State& state, VORN::APIHandler handler, VORN::APIRequest* request,
              unsigned expected, double* seconds) {
  HostWriter writer;
  VORN::APIResponse response(&writer);
  const auto start = std::chrono::steady_clock::now();
  handler(request, &response);
  const auto stop = std::chrono::steady_clock::now();
  *seconds = std::chrono::duration<double>(stop - start).count();
  if (!response.IsSuccess() || writer.clients != expected || writer.text.empty()) {
    state.SkipWithError("wrong answer from the handler");
    return false;
  }
  benchmark::DoNotOptimize(writer.text.size());
  return true;
}

int CountPair(void* user, const char*, const char*, const char*) {
  ++*static_cast<long*>(user);
  return 1;
}

// One inih parse of the registry, timed; false when it fails.
bool InihOnce(double* seconds) {
  long pairs = 0;
  const auto start = std::chrono::steady_clock::now();
  const bool ok = ini_parse(vorn_test::kRegistryPath, CountPair, &pairs) == 0;
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  benchmark::DoNotOptimize(pairs);
  return ok;
}

// The yardstick under the same conditions as the call: every iteration
// times one inih parse of the same file beside the call, each after the
// same preparation (for a cold run a fresh copy of the file), the parse
// first in every other iteration, so that each of the two comes after a
// call as often as after a parse. "x_inih" is the plain ratio of the
// medians: the call's time over the parse's.
class InihYardstick {
 public:
  // One iteration: `prepare` and the parse, `prepare` and `call` (which
  // times itself into *seconds; false stops), in alternating order.
  template <typename Prepare, typename Call>
  bool Iterate(Prepare prepare, Call call, double* seconds) {
    const bool parse_first = iterations_++ % 2 == 0;
    if (parse_first) Parse(prepare);
    prepare();
    if (!call(seconds)) return false;
    calls_.push_back(*seconds);
    if (!parse_first) Parse(prepare);
    return true;
  }
  void Report(benchmark::State& state) {
    if (!calls_.empty() && !parses_.empty()) {
      state.counters["x_inih"] = Median(&calls_) / Median(&parses_);
    }
  }

 private:
  template <typename Prepare>
  void Parse(Prepare prepare) {
    prepare();
    double inih = 0;
    if (InihOnce(&inih)) parses_.push_back(inih);
  }
  static double Median(std::vector<double>* v) {
    std::sort(v->begin(), v->end());
    const size_t n = v->size();
    return n % 2 == 1 ? (*v)[n / 2] : ((*v)[n / 2 - 1] + (*v)[n / 2]) / 2;
  }

  size_t iterations_ = 0;
  std::vector<double> calls_;
  std::vector<double> parses_;
};

void RunMethod(benchmark::State& state, bool is_list, bool cold) {
  const Registry& r = GetRegistry(static_cast<int>(state.range(0)));
  VORN::APIRequest request(is_list ? ListParams() : GetParams(r));
  const unsigned expected = is_list ? r.listed : static_cast<unsigned>(r.get_ids.size());
  const VORN::APIHandler handler = is_list ? ListPairV1 : GetPairV1;
  if (cold) {
    InstallRegistry(r.text);
  } else {
    InstallSettledRegistry(r.text);
  }
  double seconds = 0;
  if (!cold && !CallOnce(state, handler, &request, expected, &seconds)) return;  // warm up
  InihYardstick yardstick;
  auto prepare = [&] {
    if (cold) InstallRegistry(r.text);
  };
  auto call = [&](double* s) { return CallOnce(state, handler, &request, expected, s); };
  for (auto _ : state) {
    if (!yardstick.Iterate(prepare, call, &seconds)) return;
    state.SetIterationTime(seconds);
  }
  yardstick.Report(state);
  state.counters["sections"] = kSizes[state.range(0)].clients + kSizes[state.range(0)].shares + 1;
}

// The core library calls of one list load and nothing else: hash and list
// allocation, the enumeration, and per share or client section the emptying
// of the hash, the section read and the key lookup. The part of a list
// call's time that the loader cannot do without.
bool ScanOnce(double* seconds) {
  const auto start = std::chrono::steady_clock::now();
  VLIBC_SZHASH* hash = VLIBCSzHashAlloc(1024);
  VLIBC_SZLIST* list = VLIBCSzListAlloc(1024);
  bool ok = hash != nullptr && list != nullptr &&
            VLIBCFileEnumSection(vorn_test::kRegistryPath, &list) >= 0;
  long found = 0;
  for (int i = 0; ok && i < list->count; ++i) {
    const char* name = list->items[i];
    const bool share = strncmp(name, "SHARE_", 6) == 0;
    if (!share && strncmp(name, "CLIENTID_", 9) != 0) continue;
    VLIBCHashRemoveAll(hash);
    ok = VLIBCFileGetSection(vorn_test::kRegistryPath, name, &hash) >= 0;
    if (ok && VLIBCSzHashGetValue(hash, share ? "RunningID" : "ServerName") != nullptr) ++found;
  }
  if (list != nullptr) VLIBCSzListFree(list);
  if (hash != nullptr) VLIBCSzHashFree(hash);
  benchmark::DoNotOptimize(found);
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return ok;
}

void RunScan(benchmark::State& state, bool cold) {
  const Registry& r = GetRegistry(static_cast<int>(state.range(0)));
  if (cold) {
    InstallRegistry(r.text);
  } else {
    InstallSettledRegistry(r.text);
  }
  double seconds = 0;
  if (!cold) ScanOnce(&seconds);
  InihYardstick yardstick;
  auto prepare = [&] {
    if (cold) InstallRegistry(r.text);
  };
  for (auto _ : state) {
    if (!yardstick.Iterate(prepare, ScanOnce, &seconds)) {
      state.SkipWithError("core library scan failed");
      return;
    }
    state.SetIterationTime(seconds);
  }
  yardstick.Report(state);
}

// The enumeration alone on a file just replaced: reading and parsing the
// file once, the core library's counterpart of the inih parse.
void BM_vlibc_enum_cold(benchmark::State& state) {
  const Registry& r = GetRegistry(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    InstallRegistry(r.text);
    VLIBC_SZLIST* list = VLIBCSzListAlloc(1024);
    const auto start = std::chrono::steady_clock::now();
    const int rc = list == nullptr ? -1 : VLIBCFileEnumSection(vorn_test::kRegistryPath, &list);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (list != nullptr) VLIBCSzListFree(list);
    if (rc < 0) {
      state.SkipWithError("enumeration failed");
      return;
    }
  }
}

// The enumeration alone of an unchanged file: the list of every section
// name, without reading the file again.
void BM_vlibc_enum_warm(benchmark::State& state) {
  const Registry& r = GetRegistry(static_cast<int>(state.range(0)));
  InstallSettledRegistry(r.text);
  for (auto _ : state) {
    VLIBC_SZLIST* list = VLIBCSzListAlloc(1024);
    const auto start = std::chrono::steady_clock::now();
    const int rc = list == nullptr ? -1 : VLIBCFileEnumSection(vorn_test::kRegistryPath, &list);
    if (list != nullptr) VLIBCSzListFree(list);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (rc < 0) {
      state.SkipWithError("enumeration failed");
      return;
    }
  }
}

void BM_vlibc_scan_cold(benchmark::State& state) { RunScan(state, true); }
void BM_vlibc_scan_warm(benchmark::State& state) { RunScan(state, false); }

void BM_inih_parse(benchmark::State& state) {
  const Registry& r = GetRegistry(static_cast<int>(state.range(0)));
  InstallRegistry(r.text);
  for (auto _ : state) {
    long pairs = 0;
    if (ini_parse(vorn_test::kRegistryPath, CountPair, &pairs) != 0) {
      state.SkipWithError("inih could not parse the registry");
      return;
    }
    benchmark::DoNotOptimize(pairs);
  }
}

void BM_list_cold(benchmark::State& state) { RunMethod(state, true, true); }
void BM_list_warm(benchmark::State& state) { RunMethod(state, true, false); }
void BM_get_cold(benchmark::State& state) { RunMethod(state, false, true); }
void BM_get_warm(benchmark::State& state) { RunMethod(state, false, false); }

BENCHMARK(BM_inih_parse)->DenseRange(0, kSizeCount - 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_list_cold)
    ->DenseRange(0, kSizeCount - 1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_list_warm)
    ->DenseRange(0, kSizeCount - 1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_get_cold)
    ->DenseRange(0, kSizeCount - 1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_get_warm)
    ->DenseRange(0, kSizeCount - 1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_vlibc_enum_cold)
    ->DenseRange(0, kSizeCount - 1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_vlibc_scan_cold)
    ->DenseRange(0, kSizeCount - 1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_vlibc_scan_warm)
    ->DenseRange(0, kSizeCount - 1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_vlibc_enum_warm)
    ->DenseRange(0, kSizeCount - 1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Console output as usual, and the mean time per iteration of every run
// (and the median of repetitions, --benchmark_repetitions=N) kept in
// milliseconds for the summary.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      const double to_ms = 1e3 / benchmark::GetTimeUnitMultiplier(run.time_unit);
      times_[run.benchmark_name()] = run.GetAdjustedRealTime() * to_ms;
      const auto ratio = run.counters.find("x_inih");
      if (ratio != run.counters.end()) ratios_[run.benchmark_name()] = ratio->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The median over repetitions when there were any, else the one run's
  // time; 0 when the run is missing.
  double Ms(const std::string& name) const {
    auto it = times_.find(name + "_median");
    if (it == times_.end()) it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }
  // The same for the paired ratio to inih; 0 when the run has none.
  double Ratio(const std::string& name) const {
    auto it = ratios_.find(name + "_median");
    if (it == ratios_.end()) it = ratios_.find(name);
    return it == ratios_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, double> ratios_;
};

std::string RunName(const char* bench, int index, bool manual) {
  return std::string("BM_") + bench + "/" + std::to_string(index) + (manual ? "/manual_time" : "");
}

const char* SizeLabel(int index) {
  static const char* const kLabels[] = {"100 cl", "1k cl", "10k cl", "50k cl"};
  return kLabels[index];
}

// log(t_b / t_a) / log(n_b / n_a); 0 when a time is missing.
double Slope(double ms_a, double ms_b, int a, int b) {
  if (ms_a <= 0 || ms_b <= 0) return 0;
  return std::log(ms_b / ms_a) /
         std::log(static_cast<double>(kSizes[b].clients) / kSizes[a].clients);
}

void PrintSummary(const CollectingReporter& rep) {
  printf(
      "\nms, and as multiples of one inih parse of the same file (\"x inih\": the median of\n"
      "the calls over the median of parses timed beside them, each after the same\n"
      "preparation, alternating which goes first; for inih_parse itself its own runs);\n"
      "log-log slope of the times from 1k to 10k, 10k to 50k and 1k to 50k clients\n"
      "(10 shares each), and the same slope of the ratio plus 1 (\"ratio\": the growth if\n"
      "inih grows linearly, less sensitive to load that changes between runs).\n\n");
  printf("%-16s", "method");
  for (int i = 0; i < kSizeCount; ++i) printf(" %10s %7s", SizeLabel(i), "x inih");
  printf(" %7s %7s %7s %7s\n", "1k-10k", "10k-50k", "1k-50k", "ratio");
  for (const char* bench :
       {"inih_parse", "list_cold", "list_warm", "get_cold", "get_warm", "vlibc_enum_cold",
        "vlibc_enum_warm", "vlibc_scan_cold", "vlibc_scan_warm"}) {
    const bool manual = std::string(bench) != "inih_parse";
    double ms[kSizeCount];
    double ratio[kSizeCount];
    printf("%-16s", bench);
    for (int i = 0; i < kSizeCount; ++i) {
      ms[i] = rep.Ms(RunName(bench, i, manual));
      const double inih = rep.Ms(RunName("inih_parse", i, false));
      ratio[i] = rep.Ratio(RunName(bench, i, manual));
      if (ratio[i] == 0 && inih > 0) ratio[i] = ms[i] / inih;
      printf(" %10.3f %7.2f", ms[i], ratio[i]);
    }
    const double ratio_slope = Slope(ratio[1], ratio[3], 1, 3);
    printf(" %7.2f %7.2f %7.2f %7.2f\n", Slope(ms[1], ms[2], 1, 2), Slope(ms[2], ms[3], 2, 3),
           Slope(ms[1], ms[3], 1, 3), ratio_slope == 0 ? 0 : 1 + ratio_slope);
  }
}

// Peak resident set of one cold list call at 10,000 clients, in a child
// process: the high-water mark is reset (clear_refs 5) just before the call
// and read just after. Prints the peak and its rise over the set before.
void PrintListPeakRss() {
  const Registry& r = GetRegistry(kRssSize);
  fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) return;
  if (pid == 0) {
    InstallRegistry(r.text);
    VORN::APIRequest request(ListParams());
    long before = vorn_test::CurrentRssKb();
    vorn_test::ResetPeakRss();
    VORN::APIResponse response;
    ListPairV1(&request, &response);
    const long peak = vorn_test::PeakRssKb();
    const bool ok = response.IsSuccess() && response.Data()["clients"].size() == unsigned(r.listed);
    printf(
        "peak RSS of one cold list at %d clients: %ld KiB (%ld KiB above the %ld KiB before)%s\n",
        kSizes[kRssSize].clients, peak, peak - before, before, ok ? "" : " WRONG ANSWER");
    fflush(stdout);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  vorn_test::EnterIsolation();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  PrintListPeakRss();
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintSummary(reporter);
  benchmark::Shutdown();
  return 0;
}

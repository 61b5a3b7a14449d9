// delete_bench: one delete by client ID on a generated registry of 100,000
// shares (10,000 clients, ten shares each), the time of the call and the
// peak resident set of the process during it.
//
// Each run is a child process of its own: it installs a fresh copy of the
// registry, resets its resident high-water mark (clear_refs 5), calls the
// real handler once and reads the high-water mark. The median of the runs
// is printed with the registry's size, so the peak can be read as copies of
// the registry.
//
// Usage: delete_bench [RUNS [MODE]]   (default 5 runs, mode "client"):
//   client  the delete by client ID described above;
//   walk    a delete by a client ID that holds no share: the walk, no write;
//   share   a delete of one share by name (the layout read and two writes);
//   write   one library write alone (VLIBCFileSetSectionValue of one share's
//           "RunningID"), with nothing read before it.
// Runs in the isolated harness
// (private mount and IPC namespaces, tmpfs at /usr/vorn/etc), so it must run
// as root; it never touches the machine's registry or semaphore.
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "module/pair_api.h"
#include "platform/vlibc.h"
#include "platform/webapi.h"
#include "testkit/files.h"
#include "testkit/isolation.h"
#include "testkit/registry_text.h"
#include "testkit/rss.h"

namespace {

constexpr int kClients = 10000;
constexpr int kShares = 100000;

struct Registry {
  std::string text;
  std::string victim;  // the client whose shares are unpaired
  int victim_shares = 0;
  std::string share;  // a share of the victim
};

enum class Mode { kClient, kWalk, kShare, kWrite };

Registry Generate() {
  std::mt19937_64 rng(20261223u);
  std::vector<std::string> ids;
  std::vector<std::string> sections;
  for (int c = 0; c < kClients; ++c) {
    ids.push_back(vorn_test::RandomClientId(&rng));
    vorn_test::Section client =
        vorn_test::ClientSection(ids.back(), "Workstation-" + std::to_string(c));
    client.pairs.emplace_back("Version", "3.1");
    sections.emplace_back();
    vorn_test::AppendSection(client, &sections.back());
  }
  Registry r;
  r.victim = ids[kClients / 2];
  for (int s = 0; s < kShares; ++s) {
    const std::string& owner = ids[s % kClients];  // ten shares per client
    if (owner == r.victim && r.victim_shares++ == 0) r.share = "share" + std::to_string(s);
    vorn_test::Section share = vorn_test::ShareSection("share" + std::to_string(s), owner, owner);
    share.pairs.emplace_back("SyncMode", "two-way");
    sections.emplace_back();
    vorn_test::AppendSection(share, &sections.back());
  }
  std::shuffle(sections.begin(), sections.end(), rng);
  vorn_test::AppendSection(vorn_test::MultiSourceInfo(), &r.text);
  for (const std::string& s : sections) r.text += s;
  return r;
}

struct Sample {
  double ms;
  long peak_kb;
  long rise_kb;
};

// One run in a child process; false when the child failed.
bool RunOnce(const Registry& r, Mode mode, Sample* sample) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(fds[0]);
    if (vorn_test::WriteWholeFile(vorn_test::kRegistryPath, r.text) != 0) _exit(1);
    Json::Value params(Json::objectValue);
    params["id"] = mode == Mode::kShare ? r.share : mode == Mode::kWalk ? "nobody" : r.victim;
    params["id_type"] = mode == Mode::kShare ? "sync_share" : "client";
    VORN::APIRequest request(params);
    const std::string section = "SHARE_" + r.share;
    VORN::APIResponse response;
    Sample s{};
    const long before = vorn_test::CurrentRssKb();
    vorn_test::ResetPeakRss();
    const auto start = std::chrono::steady_clock::now();
    int rc = 1;
    if (mode == Mode::kWrite) {
      rc = VLIBCFileSetSectionValue(vorn_test::kRegistryPath, section.c_str(), "RunningID", "",
                                    "\t%s=\"%s\"\n");
    } else {
      DeletePairV1(&request, &response);
    }
    s.ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    s.peak_kb = vorn_test::PeakRssKb();
    s.rise_kb = s.peak_kb - before;
    // The victim's shares are unpaired (all, one, or none), nobody else's.
    const std::string after = vorn_test::ReadWholeFile(vorn_test::kRegistryPath);
    int left = 0;
    for (size_t at = after.find("RunningID=\"" + r.victim); at != std::string::npos;
         at = after.find("RunningID=\"" + r.victim, at + 1)) {
      ++left;
    }
    const int want = mode == Mode::kClient ? 0
                     : mode == Mode::kWalk ? r.victim_shares
                                           : r.victim_shares - 1;
    const bool unpaired = after.find("[" + section + "]\n\tRunningID=\"\"\n") != std::string::npos;
    const bool ok = (mode == Mode::kWrite ? rc > 0 : response.IsSuccess()) && left == want &&
                    unpaired == (mode != Mode::kWalk) && (mode != Mode::kWalk || after == r.text);
    if (!ok || write(fds[1], &s, sizeof s) != static_cast<ssize_t>(sizeof s)) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  const bool got = read(fds[0], sample, sizeof *sample) == static_cast<ssize_t>(sizeof *sample);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

template <typename T>
T Median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  vorn_test::EnterIsolation();
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string mode_name = argc > 2 ? argv[2] : "client";
  Mode mode;
  if (mode_name == "client") {
    mode = Mode::kClient;
  } else if (mode_name == "walk") {
    mode = Mode::kWalk;
  } else if (mode_name == "share") {
    mode = Mode::kShare;
  } else if (mode_name == "write") {
    mode = Mode::kWrite;
  } else {
    fprintf(stderr, "usage: delete_bench [RUNS [client|walk|share|write]]\n");
    return 2;
  }
  const Registry r = Generate();
  std::vector<double> ms;
  std::vector<long> peak;
  std::vector<long> rise;
  for (int i = 0; i < runs; ++i) {
    Sample s{};
    if (!RunOnce(r, mode, &s)) {
      fprintf(stderr, "delete_bench: run %d failed\n", i + 1);
      return 1;
    }
    printf("run %d: %.1f ms, peak RSS %ld KiB (%ld KiB above the set before)\n", i + 1, s.ms,
           s.peak_kb, s.rise_kb);
    ms.push_back(s.ms);
    peak.push_back(s.peak_kb);
    rise.push_back(s.rise_kb);
  }
  const double registry_kb = r.text.size() / 1024.0;
  const char* what = mode == Mode::kClient  ? "delete by client"
                     : mode == Mode::kWalk  ? "delete by a client without shares (walk only)"
                     : mode == Mode::kShare ? "delete of one share by name"
                                            : "one library write";
  printf(
      "%s (victim: %d of %d shares) on %d clients / %d shares (%.0f KiB): median %.1f ms, "
      "peak RSS %ld KiB, %ld KiB above the set before = %.2f registry copies (%d runs)\n",
      what, r.victim_shares, kShares, kClients, kShares, registry_kb, Median(ms), Median(peak),
      Median(rise), Median(rise) / registry_kb, runs);
  return 0;
}

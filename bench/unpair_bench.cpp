// unpair_bench: what one unpairing costs and how long it holds the registry
// semaphore, with write groups (each hold of the semaphore one replacement
// of the registry) and without them (every write a replacement of its own,
// as before groups), side by side in one run, beside the two yardsticks: one
// whole-file replacement of the registry and one parse of it by the library.
//
// Registries of 1,000, 10,000 and 50,000 clients with ten shares each, on a
// tmpfs and on the real file system under /var/tmp (its directory bound at
// /usr/vorn/etc). Each unpairing is a delete by client ID through the real
// handler, right after a read of the registry (as after a page of the
// administrator's page: the parsed version is in the library's cache). The
// hold of the semaphore is measured by a second process: it watches the
// semaphore's value, notes when the delete takes it and then waits for it
// in VLIBCSemLock; its wait is the hold that the synchronisation service
// would feel. "25 ids" is one delete of 25 clients in one request (one hold
// and one replacement per id).
//
// Usage: unpair_bench [RUNS [SIZES [FILE SYSTEMS]]]
//   RUNS (default 3) runs per figure, medians printed; SIZES a comma list of
//   client counts (default 1000,10000,50000); FILE SYSTEMS "tmpfs", "disk"
//   or "tmpfs,disk" (default). Without groups at 50k a run takes seconds;
//   UNPAIR_BENCH_GROUPS_ONLY=1 in the environment leaves those runs out.
// Runs in private mount and IPC namespaces (so as root); it never touches
// the machine's registry or semaphore. The directory it makes under
// /var/tmp is removed at the end.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "module/pair_api.h"
#include "platform/vlibc.h"
#include "platform/vlibc/atomic_file.h"
#include "platform/vlibc/section_format.h"
#include "platform/vlibc/write_group.h"
#include "platform/webapi.h"
#include "testkit/files.h"
#include "testkit/isolation.h"
#include "testkit/registry_text.h"

namespace {

constexpr int kSemKey = 0x02980298;
constexpr int kSharesPerClient = 10;
constexpr int kManyIds = 25;

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Registry {
  std::string text;
  std::vector<std::string> ids;  // client IDs, in generation order
};

Registry Generate(int clients) {
  std::mt19937_64 rng(20261231u + static_cast<unsigned>(clients));
  Registry r;
  std::vector<std::string> sections;
  for (int c = 0; c < clients; ++c) {
    r.ids.push_back(vorn_test::RandomClientId(&rng));
    sections.emplace_back();
    vorn_test::AppendSection(vorn_test::ClientSection(r.ids.back(), "PC-" + std::to_string(c)),
                             &sections.back());
  }
  for (int s = 0; s < clients * kSharesPerClient; ++s) {
    const std::string& owner = r.ids[s % clients];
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

// Reads the registry as a page would: the library parses and caches it.
void ReadAsAPage() {
  VLIBC_SZLIST* list = VLIBCSzListAlloc(1024);
  VLIBC_SZHASH* hash = VLIBCSzHashAlloc(1024);
  VLIBCFileEnumSection(vorn_test::kRegistryPath, &list);
  for (int i = 0; i < list->count; ++i) {
    VLIBCHashRemoveAll(hash);
    VLIBCFileGetSection(vorn_test::kRegistryPath, list->items[i], &hash);
  }
  VLIBCSzHashFree(hash);
  VLIBCSzListFree(list);
}

// A second process that waits on the registry semaphore: it sends how long
// it waited, from the moment the semaphore was taken to the moment it got
// it, in microseconds (-1 when it saw nothing within 60 s).
class HoldWatcher {
 public:
  HoldWatcher() {
    int ready[2];
    if (pipe(ready) != 0 || pipe(result_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(result_[0]);
      alarm(120);
      const int h = VLIBCSemOpen(kSemKey);
      const int semid = semget(kSemKey, 1, 0);
      char c = 'r';
      if (write(ready[1], &c, 1) != 1) _exit(1);
      long us = -1;
      const Clock::time_point give_up = Clock::now() + std::chrono::seconds(60);
      while (semctl(semid, 0, GETVAL) != 0 && Clock::now() < give_up) {
      }
      if (Clock::now() < give_up) {
        const Clock::time_point taken = Clock::now();
        if (VLIBCSemLock(h) == 0) {
          us = static_cast<long>(
              std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - taken).count());
          VLIBCSemUnlock(h);
        }
      }
      VLIBCSemClose(h);
      _exit(write(result_[1], &us, sizeof us) == sizeof us ? 0 : 1);
    }
    close(ready[1]);
    close(result_[1]);
    char c;
    ok_ = pid_ > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
  }
  ~HoldWatcher() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(result_[0]);
  }
  bool ok() const { return ok_; }
  // The hold in ms, or a negative number.
  double HoldMs() {
    long us = -1;
    if (read(result_[0], &us, sizeof us) != sizeof us) return -1;
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return us / 1000.0;
  }

 private:
  pid_t pid_ = -1;
  int result_[2] = {-1, -1};
  bool ok_ = false;
};

template <typename T>
T Median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One delete of `ids` (client IDs) on a fresh copy of the registry, after a
// page's read; *hold_ms gets the hold a waiting process saw (one id only).
bool Unpair(const Registry& r, const std::vector<std::string>& ids, double* ms, double* hold_ms) {
  if (vorn_test::WriteWholeFile(vorn_test::kRegistryPath, r.text) != 0) return false;
  // A registry written some time before the page (the library trusts a
  // cached version by its stat only once the file has settled).
  usleep(100 * 1000);
  ReadAsAPage();
  Json::Value params(Json::objectValue);
  params["id"] = Json::Value(Json::arrayValue);
  for (const std::string& id : ids) params["id"].append(id);
  params["id_type"] = "client";
  VORN::APIRequest request(params);
  VORN::APIResponse response;
  HoldWatcher watcher;
  if (!watcher.ok()) return false;
  const Clock::time_point start = Clock::now();
  DeletePairV1(&request, &response);
  *ms = MsSince(start);
  *hold_ms = watcher.HoldMs();
  // Every share of every id unpaired, nobody else's.
  const std::string after = vorn_test::ReadWholeFile(vorn_test::kRegistryPath);
  size_t unpaired = 0;
  for (size_t at = after.find("RunningID=\"\""); at != std::string::npos;
       at = after.find("RunningID=\"\"", at + 1)) {
    ++unpaired;
  }
  return response.IsSuccess() && unpaired == ids.size() * kSharesPerClient;
}

double ReplaceOnce(const std::string& text) {
  struct stat st;
  if (stat(vorn_test::kRegistryPath, &st) != 0) return -1;
  bool in_place = false;
  const Clock::time_point start = Clock::now();
  const int rc = vlibc::ReplaceFile(vorn_test::kRegistryPath, st, text, &in_place);
  return rc == 0 ? MsSince(start) : -1;
}

double ParseOnce(const std::string& text) {
  vlibc::ParsedFile file;
  file.text = text;
  const Clock::time_point start = Clock::now();
  const int rc = file.Parse();
  return rc == 0 ? MsSince(start) : -1;
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

// Binds a new directory under /var/tmp at /usr/vorn/etc; its path, or "".
std::string MountDisk() {
  char dir[] = "/var/tmp/unpair_bench.XXXXXX";
  if (mkdtemp(dir) == nullptr) return "";
  if (mount(dir, vorn_test::kEtcDir, nullptr, MS_BIND, nullptr) != 0) {
    rmdir(dir);
    return "";
  }
  return dir;
}

int RunFileSystem(const std::string& fs, const std::vector<int>& sizes, int runs) {
  std::string disk_dir;
  if (fs == "disk") {
    disk_dir = MountDisk();
    if (disk_dir.empty()) {
      fprintf(stderr, "unpair_bench: cannot bind a directory of /var/tmp\n");
      return 1;
    }
  } else {
    vorn_test::FreshEtcDir();
  }
  int rc = 0;
  for (int clients : sizes) {
    const Registry r = Generate(clients);
    if (vorn_test::WriteWholeFile(vorn_test::kRegistryPath, r.text) != 0) return 1;
    std::vector<double> replace;
    std::vector<double> parse;
    for (int i = 0; i < runs; ++i) {
      replace.push_back(ReplaceOnce(r.text));
      parse.push_back(ParseOnce(r.text));
    }
    printf("%-5s %6d clients (%6.1f MB): one replacement %8.1f ms, one parse %8.1f ms\n",
           fs.c_str(), clients, r.text.size() / 1e6, Median(replace), Median(parse));
    for (bool groups : {false, true}) {
      if (!groups && getenv("UNPAIR_BENCH_GROUPS_ONLY") != nullptr) continue;
      vlibc::SetWriteGroupsForTest(groups);
      std::vector<double> ms;
      std::vector<double> hold;
      for (int i = 0; i < runs; ++i) {
        double m = 0;
        double h = 0;
        if (!Unpair(r, {r.ids[(i * 7919) % clients]}, &m, &h)) {
          fprintf(stderr, "unpair_bench: an unpairing failed\n");
          rc = 1;
          break;
        }
        ms.push_back(m);
        hold.push_back(h);
      }
      if (rc != 0) break;
      printf("%-5s %6d clients, %-9s: unpair one client %8.1f ms, semaphore held %8.1f ms\n",
             fs.c_str(), clients, groups ? "groups" : "no groups", Median(ms), Median(hold));
    }
    if (rc != 0) break;
    // 25 clients in one request, with groups only (without them it is
    // about 25 times the single unpairing above).
    std::vector<std::string> many;
    for (int i = 0; i < kManyIds && i < clients; ++i) many.push_back(r.ids[(i * 104729) % clients]);
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
      double m = 0;
      double h = 0;
      if (!Unpair(r, many, &m, &h)) {
        fprintf(stderr, "unpair_bench: a delete of %d ids failed\n", kManyIds);
        rc = 1;
        break;
      }
      ms.push_back(m);
    }
    if (rc != 0) break;
    printf("%-5s %6d clients, groups   : delete of %d clients in one request %8.1f ms\n",
           fs.c_str(), clients, kManyIds, Median(ms));
    fflush(stdout);
  }
  if (!disk_dir.empty()) {
    unlink(vorn_test::kRegistryPath);
    umount2(vorn_test::kEtcDir, MNT_DETACH);
    rmdir(disk_dir.c_str());
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  vorn_test::EnterIsolation();
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
  std::vector<int> sizes;
  for (const std::string& s : Split(argc > 2 ? argv[2] : "1000,10000,50000")) {
    sizes.push_back(std::max(1, atoi(s.c_str())));
  }
  const std::vector<std::string> systems = Split(argc > 3 ? argv[3] : "tmpfs,disk");
  for (const std::string& fs : systems) {
    if (fs != "tmpfs" && fs != "disk") {
      fprintf(stderr, "usage: unpair_bench [RUNS [SIZES [tmpfs,disk]]]\n");
      return 2;
    }
  }
  for (const std::string& fs : systems) {
    if (RunFileSystem(fs, sizes, runs) != 0) return 1;
  }
  return 0;
}

// host_hostile_bench: what slow, idle and hostile clients cost the real
// `webapi-host serve`, on loopback, bounded in count and time. Prints:
//   - the latency of 100 authenticated requests (each on a new connection)
//     alone, and with 1,000 connections open at once (a third silent, a
//     third idle keep-alive, a third sending a head at one byte a second)
//   - the server's RSS before, at the peak of and after floods of huge
//     header lines and of a million headers (no credential)
//   - how long a head sent at one byte a second is kept, and how long a
//     stop takes with slow clients connected
// Run as root (it isolates itself like the tests):
//   build/bench/host_hostile_bench      or   ninja -C build run_host_hostile_bench
// "--exe PATH" measures another host binary with the same command line;
// "--clients N" sets the clients per flood (20).
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/host_process.h"
#include "support/files.h"
#include "support/isolation.h"

namespace {

using Clock = std::chrono::steady_clock;
using host_test::RawConnection;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) return atol(line.c_str() + 6);
  }
  return -1;
}

// 100 authenticated requests, each on a new connection, each bounded to
// 5 s; prints p50, p99 and max, and how many were not answered.
void MeasureRequests(const char* what, int port, const std::string& token) {
  std::vector<double> ms;
  int failed = 0;
  Clock::time_point first = Clock::now();
  for (int i = 0; i < 100; ++i) {
    if (MsSince(first) > 30000) {  // a bound for hosts that do not hold up
      ms.push_back(5000);
      ++failed;
      continue;
    }
    Clock::time_point start = Clock::now();
    std::string got = host_test::RawExchange(
        port,
        "GET /webapi?api=VORN.TEV.Server.Pair&version=1&method=list HTTP/1.1\r\nHost: x\r\n"
        "Authorization: Bearer " +
            token + "\r\nConnection: close\r\n\r\n",
        5000);
    ms.push_back(MsSince(start));
    if (got.compare(0, 13, "HTTP/1.1 200 ") != 0) ++failed;
  }
  std::sort(ms.begin(), ms.end());
  printf("%-58s p50 %8.2f ms  p99 %8.2f ms  max %8.2f ms  unanswered %d/100\n", what, ms[49],
         ms[98], ms[99], failed);
}

struct Crowd {
  std::vector<std::unique_ptr<RawConnection>> silent, idle, slow;
};

// Opens `n` connections: silent, idle keep-alive (after one answered
// request) and slow (a head begun), a third each.
void OpenCrowd(int port, const std::string& token, size_t n, Crowd* crowd) {
  Clock::time_point start = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    auto c = std::make_unique<RawConnection>(port);
    if (!c->ok()) continue;
    switch (i % 3) {
      case 0:
        crowd->silent.push_back(std::move(c));
        break;
      case 1:
        c->Send(
            "GET /webapi?api=VORN.TEV.Server.Pair&version=1&method=list&limit=0 HTTP/1.1\r\n"
            "Host: x\r\nAuthorization: Bearer " +
            token + "\r\n\r\n");
        // Bounded: a host that does not hold up may not answer at all.
        c->ReadUntil("}}\n", MsSince(start) < 20000 ? 2000 : 10);
        crowd->idle.push_back(std::move(c));
        break;
      default:
        c->Send("GET /webapi HTTP/1.1\r\nX-Slow: ");
        crowd->slow.push_back(std::move(c));
        break;
    }
  }
}

// Floods from `clients` connections at once, each sending `start` and then
// `piece` up to `budget` bytes or until answered; samples the server's RSS
// meanwhile and prints before, peak and after.
void Flood(const char* what, pid_t pid, int port, const std::string& start,
           const std::string& piece, size_t budget, int clients) {
  long before = RssKiB(pid);
  std::atomic<bool> done{false};
  std::atomic<long> peak{before};
  std::thread sampler([&] {
    while (!done.load()) {
      long now = RssKiB(pid);
      if (now > peak.load()) peak.store(now);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  Clock::time_point t0 = Clock::now();
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      RawConnection conn(port);
      conn.Send(start);
      if (conn.PumpUntil(piece, budget / piece.size() + 1, "\r\n\r\n", 20000)) ++refused;
    });
  }
  for (auto& t : threads) t.join();
  double took = MsSince(t0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  done.store(true);
  sampler.join();
  long after = RssKiB(pid);
  printf("%-58s RSS %6ld -> peak %6ld -> after %6ld KiB  refused %d/%d in %.0f ms\n", what, before,
         peak.load(), after, refused.load(), clients, took);
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  vorn_test::EnterIsolation();
  vorn_test::FreshEtcDir();
  bool sample = false;
  const std::string registry =
      vorn_test::ReadWholeFile(std::string(VORN_EXAMPLES_DIR) + "/etc/vornTEV.info", &sample);
  if (!sample || vorn_test::WriteWholeFile(vorn_test::kRegistryPath, registry) != 0) {
    fprintf(stderr, "cannot install the sample registry\n");
    return 1;
  }
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  int clients = 20;  // per flood
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--exe") == 0) args = {"--exe", argv[i + 1]};
    if (strcmp(argv[i], "--clients") == 0) clients = atoi(argv[i + 1]);
  }
  args.insert(args.end(), {"--module", VORN_PAIR_MODULE});
  host_test::HostServer server;
  std::string error;
  if (!server.Start(args, &error)) {
    fprintf(stderr, "host_hostile_bench: %s\n", error.c_str());
    return 1;
  }
  const int port = server.port();
  const std::string token = server.token();
  printf("webapi-host serve, defaults, loopback port %d, pid %d\n", port, server.pid());

  MeasureRequests("100 requests, nothing else connected", port, token);
  {
    Crowd crowd;
    Clock::time_point t0 = Clock::now();
    OpenCrowd(port, token, 1000, &crowd);
    printf("opened %zu silent, %zu idle, %zu slow connections in %.0f ms\n", crowd.silent.size(),
           crowd.idle.size(), crowd.slow.size(), MsSince(t0));
    std::atomic<bool> stop{false};
    std::thread trickle([&] {  // one byte a second on every slow head
      while (!stop.load()) {
        for (auto& c : crowd.slow) c->Send("a");
        for (int i = 0; i < 10 && !stop.load(); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
    });
    MeasureRequests("100 requests, 1,000 connections open", port, token);
    stop.store(true);
    trickle.join();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string n = std::to_string(clients);
  Flood(("a huge header line (4 MiB sent at most) x " + n + " clients").c_str(), server.pid(), port,
        "GET /webapi HTTP/1.1\r\nX-Long: ", std::string(65536, 'a'), 4u << 20, clients);
  {
    std::string headers;
    for (int i = 0; i < 1024; ++i) headers += "X-A: b\r\n";  // 8 KiB of headers per piece
    Flood(("131,072 headers (1 MiB) x " + n + " clients").c_str(), server.pid(), port,
          "GET /webapi HTTP/1.1\r\n", headers, 1u << 20, clients);
  }
  {
    RawConnection slow(port);
    slow.Send("GET /webapi HTTP/1.1\r\n");
    Clock::time_point t0 = Clock::now();
    while (!slow.closed() && MsSince(t0) < 15000) {
      slow.Send("X");
      slow.ReadToClose(1000);
    }
    printf("%-58s %s after %.1f s\n", "a head sent at one byte a second",
           slow.closed() ? "closed" : "still open", MsSince(t0) / 1000);
  }
  {
    Crowd crowd;
    OpenCrowd(port, token, 300, &crowd);
    Clock::time_point t0 = Clock::now();
    int rc = server.StopWithin(SIGTERM, 30000);
    printf("%-58s exit %d after %.0f ms\n", "SIGTERM with 300 silent, idle and slow clients", rc,
           MsSince(t0));
  }
  return 0;
}

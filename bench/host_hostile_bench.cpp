// host_hostile_bench: what slow, idle and hostile clients cost the real
// `webapi-host serve`, on loopback, bounded in count and time. Prints:
//   - the latency of 100 authenticated requests (each on a new connection)
//     alone, and with 1,000 connections open at once (a third silent, a
//     third idle keep-alive, a third sending a head at one byte a second)
//   - the server's RSS before, at the peak of and after floods of huge
//     header lines and of a million headers (no credential)
//   - how long a head sent at one byte a second is kept, and how long a
//     stop takes with slow clients connected
//   - under attacks at the connection cap (the defaults: 1,024), how often
//     an authenticated client that opens a fresh connection once a second
//     is answered within 1 s: slowloris without a token (4,000
//     connections at 200 and at 1,000 new a second, a header line every
//     5 s each), slow bodies with the token (2,000 connections at 200 a
//     second, 4 bytes every 5 s each)
//   - the time per request of HTTP/1.0 keep-alive requests one after the
//     other, as `ab -k` sends them (with `ab` itself too when installed)
// Run as root (it isolates itself like the tests):
//   build/bench/host_hostile_bench      or   ninja -C build run_host_hostile_bench
// "--exe PATH" measures another host binary with the same command line;
// "--before PATH" also measures the attacks and HTTP/1.0 figures of the
// host at PATH (e.g. an earlier build), side by side with this one;
// "--clients N" sets the clients per flood (20); "--attacks-only" skips
// the other figures.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "host/process/host_process.h"
#include "testkit/files.h"
#include "testkit/isolation.h"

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

// A fresh connection once a second for `seconds`, one authenticated
// request each: how many were answered 200 within 1 s.
struct ProbeResult {
  int answered = 0;
  int probes = 0;
  double worst_ms = 0;
};

ProbeResult Probe(int port, const std::string& token, int seconds) {
  ProbeResult r;
  const std::string request =
      "GET /webapi?api=VORN.TEV.Server.Pair&version=1&method=list&limit=0 HTTP/1.1\r\nHost: x\r\n"
      "Authorization: Bearer " +
      token + "\r\nConnection: close\r\n\r\n";
  Clock::time_point first = Clock::now();
  for (int i = 0; i < seconds; ++i) {
    Clock::time_point start = first + std::chrono::seconds(i);
    std::this_thread::sleep_until(start);
    start = Clock::now();
    RawConnection conn(port);
    bool ok = conn.ok() && conn.Send(request) && conn.ReadUntil("}}\n", 1000) &&
              conn.received().compare(0, 13, "HTTP/1.1 200 ") == 0;
    double ms = MsSince(start);
    ++r.probes;
    if (ok && ms <= 1000) ++r.answered;
    r.worst_ms = std::max(r.worst_ms, ms);
  }
  return r;
}

// Connections opened at `per_second` up to `total`, each starting with
// `opening` and then sending `trickle` every 5 s; the server's closes are
// not made up for (as slowhttptest does). Runs until `stop`.
void Attack(int port, size_t total, int per_second, const std::string& opening,
            const std::string& trickle, const std::atomic<bool>& stop) {
  std::vector<std::unique_ptr<RawConnection>> conns;
  Clock::time_point start = Clock::now();
  Clock::time_point next_trickle = start + std::chrono::seconds(5);
  size_t opened = 0;
  while (!stop.load()) {
    const size_t due = std::min(total, static_cast<size_t>(MsSince(start) * per_second / 1000) + 1);
    for (; opened < due; ++opened) {
      auto c = std::make_unique<RawConnection>(port);
      if (c->ok() && c->Send(opening)) conns.push_back(std::move(c));
    }
    if (Clock::now() >= next_trickle) {
      next_trickle += std::chrono::seconds(5);
      for (auto& c : conns) {
        if (c && !c->Send(trickle)) c.reset();  // closed by the server: its descriptor back
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

struct AttackShape {
  const char* what;
  size_t total;
  int per_second;
  int seconds;      // of probing, from the attack's start
  bool with_token;  // slow bodies behind a valid credential, else slow heads
};

const AttackShape kAttacks[] = {
    {"slowloris, no token, 4,000 conns at 200/s", 4000, 200, 30, false},
    {"slowloris, no token, 4,000 conns at 1,000/s", 4000, 1000, 20, false},
    {"slow body with the token, 2,000 conns at 200/s", 2000, 200, 35, true},
};

// A server of `exe_args` under `shape`: the probe's figures.
ProbeResult RunAttack(const std::vector<std::string>& exe_args, const AttackShape& shape) {
  host_test::HostServer server;
  std::string error;
  if (!server.Start(exe_args, &error)) {
    fprintf(stderr, "host_hostile_bench: %s\n", error.c_str());
    return ProbeResult();
  }
  const std::string opening =
      shape.with_token
          ? "POST /webapi HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + server.token() +
                "\r\nContent-Type: application/json\r\nContent-Length: 65536\r\n\r\n{\"a\":\""
          : std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow\r\n");
  const std::string trickle = shape.with_token ? "aaaa" : "X-a: b\r\n";
  std::atomic<bool> stop{false};
  std::thread attacker(
      [&] { Attack(server.port(), shape.total, shape.per_second, opening, trickle, stop); });
  ProbeResult r = Probe(server.port(), server.token(), shape.seconds);
  stop.store(true);
  attacker.join();
  server.StopWithin(SIGTERM, 30000);
  return r;
}

// HTTP/1.0 requests with "Connection: Keep-Alive" one after the other for
// 10 s at most (2,000 at most), reusing the connection only when the
// answer says it is kept, else waiting for the close (6 s at most), as
// `ab -k` does: the mean time per request.
double KeepAlive10(int port, const std::string& token, int* done) {
  const std::string request =
      "GET /webapi?api=VORN.TEV.Server.Pair&version=1&method=list&limit=0 HTTP/1.0\r\n"
      "Connection: Keep-Alive\r\nAuthorization: Bearer " +
      token + "\r\n\r\n";
  Clock::time_point start = Clock::now();
  std::unique_ptr<RawConnection> conn;
  size_t seen = 0;  // bytes of conn->received() already taken
  *done = 0;
  while (*done < 2000 && MsSince(start) < 10000) {
    if (!conn) {
      conn = std::make_unique<RawConnection>(port);
      seen = 0;
    }
    if (!conn->Send(request) || !conn->ReadUntil("}}\n", 6000, seen)) break;
    const std::string answer = conn->received().substr(seen);
    seen = conn->received().size();
    ++*done;
    if (answer.find("\r\nConnection: keep-alive\r\n") == std::string::npos) {
      conn->ReadToClose(6000);
      conn.reset();
    }
  }
  return *done > 0 ? MsSince(start) / *done : 0;
}

// `ab -k` itself, when installed: its mean time per request ("" when not
// run).
std::string AbKeepAlive(int port, const std::string& token) {
  if (system("command -v ab >/dev/null 2>&1") != 0) return "";
  const std::string command =
      "ab -k -c 1 -t 10 -n 2000 -s 10 -H 'Authorization: Bearer " + token +
      "' 'http://127.0.0.1:" + std::to_string(port) +
      "/webapi?api=VORN.TEV.Server.Pair&version=1&method=list&limit=0' 2>&1";
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return "";
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, out)) > 0) text.append(buf, n);
  pclose(out);
  auto field = [&](const char* name) {
    size_t at = text.find(name);
    if (at == std::string::npos) return std::string("?");
    at += strlen(name);
    size_t end = text.find('\n', at);
    std::string value = text.substr(at, end - at);
    value.erase(0, value.find_first_not_of(' '));
    return value.substr(0, value.find(' '));
  };
  return field("Time per request:") + " ms x " + field("Complete requests:");
}

struct KeepAliveResult {
  double ms = 0;
  int done = 0;
  std::string ab;
};

KeepAliveResult RunKeepAlive(const std::vector<std::string>& exe_args) {
  KeepAliveResult r;
  host_test::HostServer server;
  std::string error;
  if (!server.Start(exe_args, &error)) {
    fprintf(stderr, "host_hostile_bench: %s\n", error.c_str());
    return r;
  }
  r.ms = KeepAlive10(server.port(), server.token(), &r.done);
  r.ab = AbKeepAlive(server.port(), server.token());
  server.StopWithin(SIGTERM, 30000);
  return r;
}

std::string ProbeText(const ProbeResult& r) {
  char text[96];
  snprintf(text, sizeof text, "%d/%d (%.0f%%), worst %.0f ms", r.answered, r.probes,
           r.probes > 0 ? 100.0 * r.answered / r.probes : 0.0, r.worst_ms);
  return text;
}

// The attacks and HTTP/1.0 keep-alive, for `before` (when not empty) and
// `after`, side by side.
void AttackFigures(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  printf(
      "\nunder attack at the cap (1,024): a fresh authenticated connection once a second, "
      "answered 200 within 1 s\n");
  printf("%-50s %-30s %s\n", "", before.empty() ? "" : "before", "after");
  for (const AttackShape& shape : kAttacks) {
    std::string b = before.empty() ? "" : ProbeText(RunAttack(before, shape));
    std::string a = ProbeText(RunAttack(after, shape));
    printf("%-50s %-30s %s\n", shape.what, b.c_str(), a.c_str());
  }
  KeepAliveResult kb;
  if (!before.empty()) kb = RunKeepAlive(before);
  KeepAliveResult ka = RunKeepAlive(after);
  auto text = [](const KeepAliveResult& r) {
    char t[64];
    snprintf(t, sizeof t, "%.3f ms x %d", r.ms, r.done);
    return std::string(t);
  };
  printf("%-50s %-30s %s\n", "HTTP/1.0 keep-alive requests in a row: ms each",
         before.empty() ? "" : text(kb).c_str(), text(ka).c_str());
  if (!ka.ab.empty()) {
    printf("%-50s %-30s %s\n", "ab -k -c 1 -t 10: time per request, ms", kb.ab.c_str(),
           ka.ab.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  vorn_test::EnterIsolation();
  vorn_test::FreshEtcDir();
  if (!vorn_bench::InstallSampleRegistry("host_hostile_bench")) return 1;
  vorn_bench::PrepareForLoad();
  std::vector<std::string> args;
  std::vector<std::string> before;
  int clients = 20;  // per flood
  bool attacks_only = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--attacks-only") == 0) attacks_only = true;
    if (i + 1 >= argc) continue;
    if (strcmp(argv[i], "--exe") == 0) args = {"--exe", argv[i + 1]};
    if (strcmp(argv[i], "--before") == 0) before = {"--exe", argv[i + 1]};
    if (strcmp(argv[i], "--clients") == 0) clients = atoi(argv[i + 1]);
  }
  args.insert(args.end(), {"--module", VORN_PAIR_MODULE});
  if (!before.empty()) before.insert(before.end(), {"--module", VORN_PAIR_MODULE});
  if (attacks_only) {
    AttackFigures(before, args);
    return 0;
  }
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
  AttackFigures(before, args);
  return 0;
}

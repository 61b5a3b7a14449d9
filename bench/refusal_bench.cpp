// refusal_bench: the server's CPU per connection it refuses or sheds, over
// TLS, for the real `webapi-host serve`. In a network namespace of its own
// whose loopback device also holds documentation addresses (192.0.2.x),
// so that a client bound to one of them is a peer that is not loopback
// while it talks to the server on 127.0.0.1. Prints, per kind:
//   - over its rate: one peer opening connections as fast as it can, each
//     sending a ClientHello (--peer-rate 1);
//   - over its share: the same from a peer that holds its share of the cap
//     already (8 of --max-connections 64);
//   - at the cap: the same while the cap (16) is held by authenticated
//     bodies that come at the rate (never shed);
//   - shed: silent connections from loopback, held, while the cap (16) is
//     full of silent ones: each new one sheds the oldest;
//   - whole TLS 1.3 handshakes from loopback, with a P-256 and an RSA 2048
//     certificate, for clients that send an X25519 or a P-384 key share;
// the connections per second the server turned away, and its CPU time
// (user + system, all threads, from /proc) per connection, beside the
// counts on its /metrics.
// Run as root (it isolates itself like the tests):
//   build/bench/refusal_bench [--exe OTHER_HOST] [--seconds N] [--threads N]
//                             [--server-cpus LIST]   (taskset's list, e.g. 8-11)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "bench_process.h"
#include "host/process/host_process.h"
#include "testkit/files.h"
#include "testkit/isolation.h"

namespace {

using Clock = std::chrono::steady_clock;

// The server's CPU time so far, all threads, in microseconds.
double CpuMicros(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(stat.substr(paren + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A ClientHello as a TLS 1.3 client sends it (X25519 first), made once.
std::string MakeClientHello() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_tlsext_host_name(ssl, "localhost");
  SSL_do_handshake(ssl);
  char buf[4096];
  const int n = BIO_read(out, buf, sizeof buf);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A TCP connection from `source` to 127.0.0.1:port; -1 when it fails.
int Connect(const char* source, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Closes with a reset: nothing of the client lingers in TIME_WAIT.
void Reset(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// Waits up to `ms` for the server to close `fd`: true when it did.
bool ClosedByServer(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return false;
  char buf[256];
  return recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0;
}

// `threads` clients from `source`, for `seconds`: each connects, sends
// `hello` and waits for the close.
void RefusedFlood(const char* source, int port, const std::string& hello, int threads,
                  double seconds) {
  const Clock::time_point end =
      Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      while (Clock::now() < end) {
        const int fd = Connect(source, port);
        if (fd < 0) continue;
        send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
        ClosedByServer(fd, 1000);
        Reset(fd);
      }
    });
  }
  for (auto& t : pool) t.join();
}

// `threads` clients on loopback (127.0.0.2, .3, ...), for `seconds`: each
// opens silent connections one after the other and holds them (10,000 at
// most), so that each one the server takes in is one it sheds later.
void SilentFlood(int port, int threads, double seconds) {
  const Clock::time_point end =
      Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const std::string source = "127.0.0." + std::to_string(2 + t);
      std::vector<int> held;
      while (Clock::now() < end && held.size() < 10000) {
        const int fd = Connect(source.c_str(), port);
        if (fd >= 0) held.push_back(fd);
      }
      for (int fd : held) Reset(fd);
    });
  }
  for (auto& t : pool) t.join();
}

// `threads` clients from 127.0.0.1, for `seconds`: each makes whole TLS
// handshakes one after the other, offering `groups` (its key share is the
// first), and resets the connection; the count of handshakes made.
double HandshakeFlood(int port, const char* groups, int threads, double seconds) {
  const Clock::time_point end =
      Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set1_groups_list(ctx, groups);
  std::atomic<uint64_t> done{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      while (Clock::now() < end) {
        const int fd = Connect("127.0.0.1", port);
        if (fd < 0) continue;
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) == 1) done++;
        SSL_free(ssl);
        Reset(fd);
      }
    });
  }
  for (auto& t : pool) t.join();
  SSL_CTX_free(ctx);
  return static_cast<double>(done.load());
}

// An authenticated TLS connection sending a POST body at 1,000 bytes a
// second (twice the rate below which a body is slow) while it lives.
class BodyAtRate {
 public:
  BodyAtRate(SSL_CTX* ctx, int port, const std::string& token) {
    fd_ = Connect("127.0.0.1", port);
    if (fd_ < 0) return;
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) {
      fprintf(stderr, "handshake: %s\n", ERR_error_string(ERR_get_error(), nullptr));
      return;
    }
    const std::string head = "POST /webapi HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                             "\r\nContent-Length: 100000\r\n\r\n{";
    ok_ = SSL_write(ssl_, head.data(), static_cast<int>(head.size())) > 0;
  }
  ~BodyAtRate() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) Reset(fd_);
  }
  bool ok() const { return ok_; }
  void Trickle() {
    if (ok_) ok_ = SSL_write(ssl_, "                                                  ", 50) > 0;
  }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
};

// The sum of the values of `metric` (every label) in `text`.
double MetricSum(const std::string& text, const std::string& metric) {
  double sum = 0;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, metric.size(), metric) != 0) continue;
    const char next = line.size() > metric.size() ? line[metric.size()] : '\0';
    if (next != ' ' && next != '{') continue;
    sum += atof(line.c_str() + line.rfind(' ') + 1);
  }
  return sum;
}

std::string Metrics(int port, const std::string& token) {
  httplib::SSLClient client("127.0.0.1", port);
  client.enable_server_certificate_verification(false);
  client.set_read_timeout(10, 0);
  auto got = client.Get("/metrics", {{"Authorization", "Bearer " + token}});
  return got ? got->body : std::string();
}

struct Setup {
  std::vector<std::string> exe;   // "--exe PATH" or nothing
  std::string cert, key;          // P-256
  std::string rsa_cert, rsa_key;  // RSA 2048
  std::string hello;
  int threads = 4;
  double seconds = 3;
  std::string server_cpus;  // taskset's list for the server, or "": as the bench
  std::string only;         // one kind alone, or "": all
};

// One row: the server started with `args`, the flood of `kind`, and what
// it was turned away as (`metric`; "" for handshakes, counted by the
// clients).
void Measure(const Setup& s, const char* kind, std::vector<std::string> args,
             const std::string& metric, const char* groups = nullptr, bool rsa = false) {
  if (!s.only.empty() && s.only != kind) return;
  host_test::HostServer server;
  std::vector<std::string> all = s.exe;
  all.insert(all.end(), {"--module", VORN_PAIR_MODULE, "--tls-cert", rsa ? s.rsa_cert : s.cert,
                         "--tls-key", rsa ? s.rsa_key : s.key});
  all.insert(all.end(), args.begin(), args.end());
  std::string error;
  if (!server.Start(all, &error)) {
    printf("%-14s cannot start: %s\n", kind, error.c_str());
    return;
  }
  const int port = server.port();
  if (!s.server_cpus.empty()) {
    const std::string pin =
        "taskset -a -p -c " + s.server_cpus + " " + std::to_string(server.pid()) + " >/dev/null";
    if (system(pin.c_str()) != 0) printf("(cannot pin the server to %s)\n", s.server_cpus.c_str());
  }
  // Counted before the holders come and after they go: a scrape at the cap
  // would be refused itself.
  const std::string accepted_metric = "webapi_host_connections_accepted_total";
  const std::string first = Metrics(port, server.token());
  const double before_count = MetricSum(first, metric);
  const double before_accepted = MetricSum(first, accepted_metric);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  std::vector<int> held;
  std::vector<std::unique_ptr<BodyAtRate>> bodies;
  std::atomic<bool> stop{false};
  std::thread trickle;
  const std::string k = kind;
  if (k == "over share") {
    for (int i = 0; i < 8; ++i) held.push_back(Connect("192.0.2.2", port));
  } else if (k == "at the cap") {
    for (int i = 0; i < 16; ++i) {
      bodies.push_back(std::make_unique<BodyAtRate>(ctx, port, server.token()));
    }
    trickle = std::thread([&] {
      while (!stop.load()) {
        for (auto& b : bodies) b->Trickle();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  } else if (k == "shed") {
    for (int i = 0; i < 16; ++i) held.push_back(Connect("127.0.0.1", port));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double cpu0 = CpuMicros(server.pid());
  const Clock::time_point t0 = Clock::now();
  double handshakes = 0;
  if (groups != nullptr) {
    handshakes = HandshakeFlood(port, groups, s.threads, s.seconds);
  } else if (k == "shed") {
    SilentFlood(port, s.threads, s.seconds);
  } else {
    const char* source = k == "over share" ? "192.0.2.2" : "192.0.2.1";
    RefusedFlood(source, port, s.hello, s.threads, s.seconds);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = CpuMicros(server.pid()) - cpu0;
  size_t bodies_ok = 0;
  for (auto& b : bodies) bodies_ok += b->ok() ? 1 : 0;
  stop.store(true);
  if (trickle.joinable()) trickle.join();
  bodies.clear();
  for (int fd : held) {
    if (fd >= 0) Reset(fd);
  }
  SSL_CTX_free(ctx);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string last = Metrics(port, server.token());
  const double count = groups != nullptr ? handshakes : MetricSum(last, metric) - before_count;
  if (getenv("REFUSAL_BENCH_DEBUG") != nullptr) {
    std::istringstream ls(last);
    std::string l;
    while (std::getline(ls, l)) {
      if (l.find("connections") != std::string::npos && l[0] != '#') printf("  %s\n", l.c_str());
    }
  }
  const double accepted = MetricSum(last, accepted_metric) - before_accepted;
  server.Stop();
  printf("%-*s %9.0f %9.0f/s %9.1f us %8.0f%%", groups != nullptr ? 26 : 14, kind, count,
         count / wall, count > 0 ? cpu / count : 0.0, cpu / wall / 1e4);
  if (groups == nullptr) printf(" %9.0f", accepted);
  if (k == "at the cap") printf("   (%zu of 16 bodies still coming)", bodies_ok);
  printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  vorn_test::EnterIsolation();
  vorn_test::FreshEtcDir();
  if (unshare(CLONE_NEWNET) != 0) {
    fprintf(stderr, "refusal_bench: no network namespace (run as root)\n");
    return 1;
  }
  if (system("ip link set lo up && ip addr add 192.0.2.1/32 dev lo && "
             "ip addr add 192.0.2.2/32 dev lo") != 0) {
    fprintf(stderr, "refusal_bench: cannot set up the namespace's addresses\n");
    return 1;
  }
  if (!vorn_bench::InstallSampleRegistry("refusal_bench")) return 1;
  vorn_bench::PrepareForLoad();
  Setup s;
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "--exe") == 0) s.exe = {"--exe", argv[i + 1]};
    if (strcmp(argv[i], "--seconds") == 0) s.seconds = atof(argv[i + 1]);
    if (strcmp(argv[i], "--threads") == 0) s.threads = atoi(argv[i + 1]);
    if (strcmp(argv[i], "--server-cpus") == 0) s.server_cpus = argv[i + 1];
    if (strcmp(argv[i], "--only") == 0) s.only = argv[i + 1];
  }
  vorn_test::TempDir dir;
  s.cert = dir.path() + "/cert.pem";
  s.key = dir.path() + "/key.pem";
  const std::string make =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
      "-nodes -days 2 -subj /CN=localhost -keyout " +
      s.key + " -out " + s.cert + " 2>/dev/null";
  s.rsa_cert = dir.path() + "/rsa-cert.pem";
  s.rsa_key = dir.path() + "/rsa-key.pem";
  const std::string make_rsa =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "
      "/CN=localhost -keyout " +
      s.rsa_key + " -out " + s.rsa_cert + " 2>/dev/null";
  if (system(make.c_str()) != 0 || system(make_rsa.c_str()) != 0) {
    fprintf(stderr, "refusal_bench: cannot make a certificate\n");
    return 1;
  }
  s.hello = MakeClientHello();
  printf("webapi-host serve over TLS (P-256 certificate), %d client threads, %.0f s each\n",
         s.threads, s.seconds);
  printf("%-14s %9s %11s %12s %9s %9s\n", "turned away", "count", "rate", "CPU each", "CPU",
         "accepted");
  const std::string refused = "webapi_host_connections_refused_total";
  Measure(s, "over rate", {"--peer-rate", "1"}, refused);
  Measure(s, "over share", {"--peer-rate", "0", "--max-connections", "64"}, refused);
  Measure(s, "at the cap", {"--peer-rate", "0", "--max-connections", "16"}, refused);
  Measure(s, "shed", {"--peer-rate", "0", "--max-connections", "16"},
          "webapi_host_connections_shed_total");
  printf("\n%-26s %9s %11s %12s %9s\n", "whole TLS 1.3 handshakes", "count", "rate", "CPU each",
         "CPU");
  const std::vector<std::string> open = {"--peer-rate", "0"};
  Measure(s, "P-256 cert, X25519 first", open, "", "X25519:P-256:P-384");
  Measure(s, "P-256 cert, P-384 first", open, "", "P-384:X25519:P-256");
  Measure(s, "P-256 cert, P-384 only", open, "", "P-384");
  Measure(s, "RSA cert, X25519 first", open, "", "X25519:P-256:P-384", true);
  Measure(s, "RSA cert, P-384 first", open, "", "P-384:X25519:P-256", true);
  return 0;
}

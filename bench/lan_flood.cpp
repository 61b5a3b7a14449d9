// lan_flood: the small flooders of bench/lan_attack.sh, one process per
// attacking host, bounded in time and in what it holds.
//   lan_flood --to ADDR PORT --from ADDR[,ADDR...] --mode MODE
//             [--rate N] [--hold N] [--seconds N] [--threads N]
// MODE: "hello" (connect, send a ClientHello, hold), "silent" (connect,
// hold), "handshake" (a whole TLS handshake, then close), "unauth" (a TLS
// handshake and a request without a token, answered 401, then close).
// --rate: new connections a second over all threads (0: as fast as it
// can); --hold: connections held at once (the oldest is reset to make
// room). Source addresses are taken in turn. Prints what it did.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string to;
  int port = 0;
  std::vector<std::string> from;
  std::string mode = "hello";
  double rate = 0;
  size_t hold = 512;
  double seconds = 15;
  int threads = 2;
};

// An address with its port, for bind or connect.
bool Address(const std::string& text, int port, sockaddr_storage* out, socklen_t* size) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(text.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  memcpy(out, found->ai_addr, found->ai_addrlen);
  *size = found->ai_addrlen;
  freeaddrinfo(found);
  return true;
}

void Reset(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// A ClientHello as a TLS 1.3 client sends it, made once.
std::string MakeClientHello() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_do_handshake(ssl);
  char buf[4096];
  const int n = BIO_read(out, buf, sizeof buf);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

struct Counts {
  std::atomic<uint64_t> connected{0}, failed{0}, answered{0};
};

void Run(const Options& o, int index, const std::string& hello, SSL_CTX* ctx, Counts* counts) {
  sockaddr_storage to;
  socklen_t to_size;
  if (!Address(o.to, o.port, &to, &to_size)) return;
  std::vector<std::pair<sockaddr_storage, socklen_t>> sources;
  for (const std::string& f : o.from) {
    sockaddr_storage a;
    socklen_t s;
    if (Address(f, 0, &a, &s)) sources.emplace_back(a, s);
  }
  if (sources.empty()) return;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end =
      start + std::chrono::milliseconds(static_cast<int>(o.seconds * 1000));
  const double per_thread = o.rate / o.threads;
  const size_t hold = o.hold / static_cast<size_t>(o.threads) + 1;
  std::deque<int> held;
  const std::string request = "GET /webapi HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (uint64_t n = static_cast<uint64_t>(index);; n += static_cast<uint64_t>(o.threads)) {
    const Clock::time_point now = Clock::now();
    if (now >= end) break;
    if (per_thread > 0) {
      const auto due = start + std::chrono::microseconds(static_cast<int64_t>(
                                   1e6 * static_cast<double>(n / o.threads) / per_thread));
      if (due > now) std::this_thread::sleep_until(due);
    }
    const auto& source = sources[n % sources.size()];
    const int fd = socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    timeval limit{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&source.first), source.second) != 0 ||
        connect(fd, reinterpret_cast<const sockaddr*>(&to), to_size) != 0) {
      counts->failed++;
      Reset(fd);
      continue;
    }
    counts->connected++;
    if (o.mode == "handshake" || o.mode == "unauth") {
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_connect(ssl) == 1) {
        if (o.mode == "handshake") {
          counts->answered++;
        } else if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
          char buf[512];
          if (SSL_read(ssl, buf, sizeof buf) > 0) counts->answered++;
        }
      }
      SSL_free(ssl);
      Reset(fd);
      continue;
    }
    if (o.mode == "hello") send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
    held.push_back(fd);
    if (held.size() > hold) {
      Reset(held.front());
      held.pop_front();
    }
  }
  for (int fd : held) Reset(fd);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--to" && i + 2 < argc) {
      o.to = argv[++i];
      o.port = atoi(argv[++i]);
    } else if (a == "--from" && more) {
      std::string list = argv[++i];
      for (size_t p = 0; p <= list.size();) {
        size_t comma = list.find(',', p);
        if (comma == std::string::npos) comma = list.size();
        if (comma > p) o.from.push_back(list.substr(p, comma - p));
        p = comma + 1;
      }
    } else if (a == "--mode" && more) {
      o.mode = argv[++i];
    } else if (a == "--rate" && more) {
      o.rate = atof(argv[++i]);
    } else if (a == "--hold" && more) {
      o.hold = static_cast<size_t>(atol(argv[++i]));
    } else if (a == "--seconds" && more) {
      o.seconds = atof(argv[++i]);
    } else if (a == "--threads" && more) {
      o.threads = atoi(argv[++i]);
    } else {
      fprintf(stderr, "lan_flood: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (o.to.empty() || o.from.empty() || o.threads < 1) {
    fprintf(stderr, "lan_flood: --to ADDR PORT and --from ADDR are needed\n");
    return 2;
  }
  const std::string hello = MakeClientHello();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  Counts counts;
  std::vector<std::thread> pool;
  for (int t = 0; t < o.threads; ++t) {
    pool.emplace_back([&, t] { Run(o, t, hello, ctx, &counts); });
  }
  for (auto& t : pool) t.join();
  SSL_CTX_free(ctx);
  printf("lan_flood %s from %zu address(es): %llu connected, %llu failed, %llu answered\n",
         o.mode.c_str(), o.from.size(), static_cast<unsigned long long>(counts.connected.load()),
         static_cast<unsigned long long>(counts.failed.load()),
         static_cast<unsigned long long>(counts.answered.load()));
  return 0;
}

// Slow, idle and hostile clients against the real server on loopback: a
// table of cases, each on a fresh server and bounded in time. None of them
// may keep a thread, hold unbounded memory, or keep the server from
// answering others or from stopping.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/process/host_fixture.h"

namespace host_test {
namespace {

using Clock = std::chrono::steady_clock;
using Connections = std::vector<std::unique_ptr<RawConnection>>;

// Bounds on answers that should come at once: generous, for slow builds
// (the figures themselves are bench/host_hostile_bench's).
constexpr int kAnswerMs = 3000;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string CountQuery() { return "api=Test.Host&version=1&method=count"; }

Connections Open(int port, size_t n) {
  Connections conns;
  for (size_t i = 0; i < n; ++i) {
    conns.push_back(std::make_unique<RawConnection>(port));
    EXPECT_TRUE(conns.back()->ok());
  }
  return conns;
}

// How many of `conns` the server has closed (looked at without waiting).
size_t ClosedCount(Connections& conns) {
  size_t n = 0;
  for (auto& c : conns) {
    if (c->PeerClosed()) ++n;
  }
  return n;
}

// An authenticated request is answered at once although `what` goes on.
void ExpectAnsweredAtOnce(HostServer& server, const char* what) {
  Clock::time_point start = Clock::now();
  HttpAnswer a = Get(server.port(), server.token(), CountQuery());
  EXPECT_EQ(200, a.status) << what;
  EXPECT_LT(MsSince(start), kAnswerMs) << what;
}

// Opens `n` connections that each send one byte of a head every `step`
// while `body` runs; `body` gets the connections.
void WithSlowHeads(HostServer& server, size_t n, std::chrono::milliseconds step,
                   std::chrono::milliseconds total, const std::function<void(Connections&)>& body) {
  Connections conns = Open(server.port(), n);
  const std::string head = "POST /webapi HTTP/1.1\r\nHost: x\r\nX-Slow: ";
  for (auto& c : conns) c->Send(head.substr(0, 5));
  Clock::time_point end = Clock::now() + total;
  while (Clock::now() < end) {
    for (auto& c : conns) c->Send("a");
    body(conns);
    std::this_thread::sleep_for(step);
  }
}

// Whether a summary line of the log names connections closed by the
// deadline `kind` ("head", "silent", ...).
bool DeadlineLogged(const std::string& log, const std::string& kind) {
  for (size_t at = 0; (at = log.find("by a deadline in the last ", at)) != std::string::npos;
       ++at) {
    const std::string line = log.substr(at, log.find('\n', at) - at);
    if (line.find(" " + kind + ")") != std::string::npos ||
        line.find(" " + kind + ",") != std::string::npos ||
        line.find("(" + kind + ")") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// What one TLS client handshake with the server gave.
struct TlsOutcome {
  bool offered = false;  // false: this OpenSSL cannot make the offer at all
  bool ok = false;
  std::string cipher;
  std::string alpn;
};

// A client context that holds only what the test sets: the system's
// OpenSSL configuration (a system_default section that drops suites or
// versions, or widens them) is not loaded where this process's OpenSSL
// starts here, and is overridden where it was loaded before.
bool SetUpClient(SSL_CTX* ctx, int version, const char* ciphers) {
  SSL_CTX_clear_options(ctx, SSL_OP_NO_SSL_MASK);
  SSL_CTX_set_security_level(ctx, 0);  // so that old protocols can be offered at all
  return SSL_CTX_set_min_proto_version(ctx, version) == 1 &&
         SSL_CTX_set_max_proto_version(ctx, version) == 1 &&
         SSL_CTX_set_cipher_list(ctx, ciphers != nullptr ? ciphers : "DEFAULT:@SECLEVEL=0") == 1 &&
         SSL_CTX_set_ciphersuites(
             ctx, "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256") ==
             1 &&
         SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") == 1 &&
         SSL_CTX_set1_sigalgs_list(ctx,
                                   "ECDSA+SHA256:ECDSA+SHA384:RSA-PSS+SHA256:RSA-PSS+SHA384:"
                                   "RSA+SHA256:RSA+SHA384:RSA+SHA1:ECDSA+SHA1") == 1;
}

// A handshake offering protocol `version` alone, the TLS 1.2 `ciphers`
// (nullptr: the client's defaults) and the ALPN list `alpn` (wire form,
// "" for none). Not offered when this OpenSSL has no such suite or version.
TlsOutcome TlsHandshake(int port, int version, const char* ciphers, const std::string& alpn) {
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  TlsOutcome out;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  if (!SetUpClient(ctx.get(), version, ciphers)) return out;
  if (!alpn.empty()) {
    SSL_CTX_set_alpn_protos(ctx.get(), reinterpret_cast<const unsigned char*>(alpn.data()),
                            static_cast<unsigned>(alpn.size()));
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  // The suites that would go out for this version: none, and there is no
  // offer to make.
  STACK_OF(SSL_CIPHER)* usable = SSL_get1_supported_ciphers(ssl.get());
  out.offered = usable != nullptr && sk_SSL_CIPHER_num(usable) > 0;
  sk_SSL_CIPHER_free(usable);
  if (!out.offered) return out;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{5, 0};  // a bound: every handshake ends at once
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    SSL_set_fd(ssl.get(), fd);
    if (SSL_connect(ssl.get()) == 1) {
      out.ok = true;
      out.cipher = SSL_get_cipher_name(ssl.get());
      const unsigned char* chosen = nullptr;
      unsigned chosen_size = 0;
      SSL_get0_alpn_selected(ssl.get(), &chosen, &chosen_size);
      out.alpn.assign(reinterpret_cast<const char*>(chosen), chosen_size);
      SSL_shutdown(ssl.get());
    }
  }
  ssl.reset();
  close(fd);
  return out;
}

// Sets an environment variable until it goes out of scope (for a child
// started meanwhile).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = getenv(name);
    if (old != nullptr) old_ = old;
    had_ = old != nullptr;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// An OpenSSL configuration whose system_default widens every default:
// every suite, security level 0, TLS 1.0 allowed.
constexpr char kWideningConf[] =
    "openssl_conf = openssl_init\n"
    "[openssl_init]\nssl_conf = ssl_sect\n"
    "[ssl_sect]\nsystem_default = system_default_sect\n"
    "[system_default_sect]\nCipherString = ALL:@SECLEVEL=0\nMinProtocol = TLSv1\n";

// The handshakes that failed in the server's log summaries.
long FailedHandshakesLogged(const std::string& log) {
  long total = 0;
  for (size_t at = 0; (at = log.find(" TLS handshake", at)) != std::string::npos; ++at) {
    size_t start = log.rfind(' ', at - 1);
    start = start == std::string::npos ? 0 : start + 1;
    std::string digits;
    for (char ch : log.substr(start, at - start)) {
      if (ch != ',') digits += ch;
    }
    total += atol(digits.c_str());
  }
  return total;
}

struct HostileCase {
  const char* what;
  std::vector<std::string> args;
  std::function<void(HostServer&)> run;
};

const HostileCase kCases[] = {
    {"slow heads hold no thread, and are closed once the head time is over",
     {"--threads", "2"},
     [](HostServer& server) {
       Clock::time_point start = Clock::now();
       size_t closed_early = 0;
       WithSlowHeads(server, 64, std::chrono::milliseconds(500), std::chrono::seconds(8),
                     [&](Connections& conns) {
                       ExpectAnsweredAtOnce(server, "while slow heads trickle in");
                       closed_early = ClosedCount(conns);
                     });
       EXPECT_EQ(0u, closed_early) << "closed before the head time";
       Connections conns = Open(server.port(), 1);
       conns[0]->Send("GET /webapi HTTP/1.1\r\n");
       std::this_thread::sleep_for(std::chrono::seconds(6));  // 14 s since the first ones
       (void)start;
       // A slow head is closed 10 s after its first byte, whatever it sends.
       EXPECT_TRUE(conns[0]->ReadToClose(8000)) << "a head that never ends was kept";
       EXPECT_EQ(0, server.StopWithin(SIGTERM, 12000));
       EXPECT_TRUE(DeadlineLogged(server.Stderr(), "head")) << server.Stderr();
     }},
    {"silent connections hold no thread and are closed after the idle time",
     {"--threads", "2"},
     [](HostServer& server) {
       Connections silent = Open(server.port(), 200);
       ExpectAnsweredAtOnce(server, "with 200 silent connections");
       std::this_thread::sleep_for(std::chrono::seconds(3));
       EXPECT_EQ(0u, ClosedCount(silent)) << "closed before the idle time";
       std::this_thread::sleep_for(std::chrono::seconds(4));
       EXPECT_EQ(silent.size(), ClosedCount(silent));
       EXPECT_EQ(0, server.StopWithin(SIGTERM, 12000));
       EXPECT_TRUE(DeadlineLogged(server.Stderr(), "silent")) << server.Stderr();
     }},
    {"idle keep-alive connections hold no thread and are closed after the idle time",
     {"--threads", "2"},
     [](HostServer& server) {
       Connections idle = Open(server.port(), 20);
       for (auto& c : idle) {
         c->Send("GET /webapi?" + CountQuery() + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                 server.token() + "\r\n\r\n");
         EXPECT_TRUE(c->ReadUntil("\"data\":0}\n", kAnswerMs)) << c->received();
       }
       ExpectAnsweredAtOnce(server, "with 20 idle keep-alive connections");
       std::this_thread::sleep_for(std::chrono::seconds(7));
       EXPECT_EQ(idle.size(), ClosedCount(idle));
     }},
    {"head floods are refused with 431 (414 for the request line) after 16 KiB",
     {},
     [](HostServer& server) {
       struct {
         std::string start;
         std::string piece;
         size_t count;
         const char* status;
       } floods[] = {
           {"GET /webapi HTTP/1.1\r\nX-Long: ", std::string(100000, 'a'), 1000, "431"},
           {"GET /webapi HTTP/1.1\r\n", "X-A: b\r\n", 1000000, "431"},
           {"GET /webapi?", std::string(1000, 'q'), 100000, "414"},
       };
       for (const auto& f : floods) {
         SCOPED_TRACE(f.piece.substr(0, 10));
         RawConnection conn(server.port());
         ASSERT_TRUE(conn.Send(f.start));
         EXPECT_TRUE(conn.PumpUntil(f.piece, f.count, "\r\n\r\n", 10000))
             << conn.received().substr(0, 200);
         EXPECT_EQ(0u, conn.received().find(std::string("HTTP/1.1 ") + f.status + " "))
             << conn.received().substr(0, 200);
         EXPECT_TRUE(conn.ReadToClose(kAnswerMs));
       }
       ExpectAnsweredAtOnce(server, "after the floods");
     }},
    {"Range is not served: the whole answer, 200",
     {},
     [](HostServer& server) {
       std::string ranges = "bytes=0-0";
       for (int i = 1; i < 500; ++i) ranges += "," + std::to_string(i) + "-" + std::to_string(i);
       const std::string query = "api=VORN.TEV.Server.Pair&version=1&method=list";
       std::string got = RawExchange(server.port(), "GET /webapi?" + query +
                                                        " HTTP/1.1\r\nHost: x\r\nAuthorization: "
                                                        "Bearer " +
                                                        server.token() + "\r\nRange: " + ranges +
                                                        "\r\nConnection: close\r\n\r\n");
       EXPECT_EQ(0u, got.find("HTTP/1.1 200 ")) << got.substr(0, 200);
       EXPECT_EQ(std::string::npos, got.find("Content-Range")) << got.substr(0, 300);
       HttpAnswer whole = Get(server.port(), server.token(), query);
       EXPECT_NE(std::string::npos, got.find("\r\n\r\n" + whole.body + "\n")) << got;
     }},
    {"pipelined requests are all answered, in order",
     {},
     [](HostServer& server) {
       std::string requests;
       for (int i = 0; i < 100; ++i) {
         requests += "GET /webapi?api=Test.Host&version=1&method=echo&i=" + std::to_string(i) +
                     " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + server.token() + "\r\n" +
                     (i == 99 ? "Connection: close\r\n" : "") + "\r\n";
       }
       RawConnection conn(server.port());
       ASSERT_TRUE(conn.Send(requests));
       EXPECT_TRUE(conn.ReadToClose(10000));
       size_t at = 0;
       for (int i = 0; i < 100; ++i) {
         size_t next = conn.received().find("{\"params\":{\"i\":" + std::to_string(i) + "}}", at);
         ASSERT_NE(std::string::npos, next) << "answer " << i << " missing or out of order";
         at = next;
       }
     }},
    {"request smuggling shapes are 400 (or 501) and close the connection",
     {},
     [](HostServer& server) {
       const std::string start =
           "POST /webapi HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + server.token() + "\r\n";
       const std::string echo = CallBody("Test.Host", 1, "echo", Json::Value(Json::objectValue));
       const std::string len = std::to_string(echo.size());
       struct {
         std::string head;
         const char* status;
       } shapes[] = {
           {"Transfer-Encoding: chunked\r\nContent-Length: " + len + "\r\n", "400"},
           {"Content-Length: " + len + "\r\nTransfer-Encoding: chunked\r\n", "400"},
           {"Content-Length: " + len + "\r\nContent-Length: " + len + "\r\n", "400"},
           {"Content-Length: " + len + ", " + len + "\r\n", "400"},
           {"Content-Length: +" + len + "\r\n", "400"},
           {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "501"},
           {"Transfer-Encoding: chunked, identity\r\n", "501"},
           {"Content-Length : " + len + "\r\n", "400"},
           {"X-Folded: a\r\n b\r\nContent-Length: " + len + "\r\n", "400"},
           {"Bad Header\r\nContent-Length: " + len + "\r\n", "400"},
       };
       for (const auto& s : shapes) {
         SCOPED_TRACE(s.head);
         RawConnection conn(server.port());
         ASSERT_TRUE(conn.Send(start + s.head + "\r\n" + echo));
         EXPECT_TRUE(conn.ReadToClose(kAnswerMs)) << "the connection was kept open";
         const std::string& got = conn.received();
         EXPECT_EQ(0u, got.find(std::string("HTTP/1.1 ") + s.status + " ")) << got;
         EXPECT_EQ(got.find("HTTP/1.1 "), got.rfind("HTTP/1.1 ")) << "two answers: " << got;
       }
       HttpAnswer count = Get(server.port(), server.token(), CountQuery());
       EXPECT_EQ("{\"success\":true,\"data\":0}", count.body) << "a smuggled body ran";
     }},
    {"an unknown Content-Encoding is 415",
     {},
     [](HostServer& server) {
       const std::string body = CallBody("Test.Host", 1, "echo", Json::Value(Json::objectValue));
       std::string got = RawExchange(
           server.port(), "POST /webapi HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                              server.token() + "\r\nContent-Encoding: br\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
       EXPECT_EQ(0u, got.find("HTTP/1.1 415 ")) << got;
       EXPECT_NE(std::string::npos, got.find("unsupported content encoding")) << got;
     }},
    {"a long handler holds one slot, never the I/O; a full queue is 503 with Retry-After",
     {"--threads", "1", "--max-queue", "1"},
     [](HostServer& server) {
       const int port = server.port();
       const std::string token = server.token();
       HttpAnswer slow;
       HttpAnswer queued;
       std::thread first(
           [&] { slow = Get(port, token, "api=Test.Host&version=1&method=sleep&ms=2500"); });
       std::this_thread::sleep_for(std::chrono::milliseconds(500));
       std::thread second(
           [&] { queued = Get(port, token, "api=Test.Host&version=1&method=sleep&ms=1"); });
       std::this_thread::sleep_for(std::chrono::milliseconds(500));
       // The slot is busy and one request waits: the next is refused.
       std::string busy = RawExchange(port, "GET /webapi?" + CountQuery() +
                                                " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                                token + "\r\nConnection: close\r\n\r\n");
       EXPECT_EQ(0u, busy.find("HTTP/1.1 503 ")) << busy;
       EXPECT_NE(std::string::npos, busy.find("Retry-After: 1\r\n")) << busy;
       EXPECT_NE(std::string::npos, busy.find("server busy")) << busy;
       // Answers that need no handler still come at once.
       Clock::time_point start = Clock::now();
       std::string page =
           RawExchange(port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
       EXPECT_EQ(0u, page.find("HTTP/1.1 200 ")) << page.substr(0, 200);
       EXPECT_LT(MsSince(start), 1000);
       first.join();
       second.join();
       EXPECT_EQ(200, slow.status);
       EXPECT_EQ(200, queued.status);
     }},
    {"at the cap with every connection busy a new one is refused at once; else the oldest "
     "silent one gives way",
     {"--max-connections", "4", "--threads", "1", "--max-queue", "8"},
     [](HostServer& server) {
       std::vector<HttpAnswer> answers(4);
       std::vector<std::thread> calls;
       for (HttpAnswer& a : answers) {
         calls.emplace_back([&server, &a] {
           a = Get(server.port(), server.token(), "api=Test.Host&version=1&method=sleep&ms=800");
         });
       }
       std::this_thread::sleep_for(std::chrono::milliseconds(300));
       RawConnection extra(server.port());
       Clock::time_point start = Clock::now();
       EXPECT_TRUE(extra.ReadToClose(kAnswerMs)) << "an extra connection was kept";
       EXPECT_LT(MsSince(start), 2000);
       for (std::thread& t : calls) t.join();
       for (const HttpAnswer& a : answers) EXPECT_EQ(200, a.status) << "a busy one was shed";
       std::this_thread::sleep_for(std::chrono::milliseconds(300));
       Connections held;
       for (int i = 0; i < 4; ++i) {  // apart, so that the oldest is plain
         held.push_back(std::make_unique<RawConnection>(server.port()));
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
       }
       ExpectAnsweredAtOnce(server, "with the cap held by silent connections");
       EXPECT_TRUE(held[0]->ReadToClose(kAnswerMs)) << "the oldest silent one was kept";
       EXPECT_EQ(1u, ClosedCount(held));
       EXPECT_EQ(0, server.StopWithin(SIGTERM, 12000));
       const std::string log = server.Stderr();
       EXPECT_NE(std::string::npos, log.find("refused 1 connection at the cap in the last "))
           << log;
       EXPECT_NE(std::string::npos, log.find("shed 1 connection at the cap in the last ")) << log;
     }},
    {"slowloris and slow bodies at the cap: the heads without a token are shed, the slow "
     "bodies with it are kept while those can go, a busy call is never shed, and fresh "
     "authenticated clients are answered throughout",
     {"--max-connections", "32", "--threads", "2"},
     [](HostServer& server) {
       const int port = server.port();
       HttpAnswer busy;
       std::thread call([&] {
         busy = Get(port, server.token(), "api=Test.Host&version=1&method=sleep&ms=3000");
       });
       std::this_thread::sleep_for(std::chrono::milliseconds(200));
       Connections heads = Open(port, 24);
       for (auto& c : heads) c->Send("GET /webapi HTTP/1.1\r\nHost: x\r\nX-Slow: ");
       Connections bodies = Open(port, 7);  // with the credential: their heads pass
       for (auto& c : bodies) {
         c->Send("POST /webapi HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + server.token() +
                 "\r\nContent-Length: 100000\r\n\r\n{");
       }
       std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // past their first second
       EXPECT_EQ(0u, ClosedCount(heads) + ClosedCount(bodies)) << "shed below the cap";
       // The attack goes on with 50 new heads a second; a fresh client asks
       // ten times a second.
       Connections more;
       int answered = 0;
       const int kProbes = 20;
       for (int i = 0; i < kProbes; ++i) {
         for (int j = 0; j < 5; ++j) {
           more.push_back(std::make_unique<RawConnection>(port));
           more.back()->Send("GET /webapi HTTP/1.1\r\nX-Slow: ");
         }
         if (Get(port, server.token(), CountQuery()).status == 200) ++answered;
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
       }
       EXPECT_EQ(kProbes, answered);
       call.join();
       EXPECT_EQ(200, busy.status) << "the busy call was shed";
       EXPECT_EQ(heads.size(), ClosedCount(heads)) << "slow heads were kept";
       EXPECT_EQ(0u, ClosedCount(bodies)) << "an authenticated slow body was shed";
       EXPECT_EQ(0, server.StopWithin(SIGTERM, 12000));
       const std::string log = server.Stderr();
       size_t shed = log.find("shed ");
       ASSERT_NE(std::string::npos, shed) << log;
       const std::string line = log.substr(shed, log.find('\n', shed) - shed);
       EXPECT_NE(std::string::npos, line.find(" connections at the cap in the last ")) << line;
       EXPECT_NE(std::string::npos, line.find(" slow heads")) << line;
       EXPECT_EQ(std::string::npos, line.find(" slow bodies")) << line;
     }},
    {"at the cap held by young silent connections, an authenticated kept-alive connection idle "
     "past a second is never the one shed",
     {"--max-connections", "16"},
     [](HostServer& server) {
       const int port = server.port();
       RawConnection admin(port);
       const std::string request = "GET /webapi?" + CountQuery() +
                                   " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                   server.token() + "\r\n\r\n";
       ASSERT_TRUE(admin.Send(request));
       ASSERT_TRUE(admin.ReadUntil("HTTP/1.1 200 ", kAnswerMs));
       // 40 new silent connections a second hold the cap: each lives well
       // under a second, while the administrator's idles 1.5 s between
       // requests, the slowest by far.
       Connections silent;
       constexpr int kRequests = 4;
       for (int i = 0; i < kRequests; ++i) {
         const Clock::time_point next = Clock::now() + std::chrono::milliseconds(1500);
         while (Clock::now() < next) {
           for (int j = 0; j < 4; ++j) silent.push_back(std::make_unique<RawConnection>(port));
           std::this_thread::sleep_for(std::chrono::milliseconds(100));
         }
         const size_t from = admin.received().size();
         ASSERT_TRUE(admin.Send(request)) << "request " << i;
         EXPECT_TRUE(admin.ReadUntil("HTTP/1.1 200 ", kAnswerMs, from))
             << "request " << i << " on the kept-alive connection: " << admin.received();
         ASSERT_FALSE(admin.closed()) << "the authenticated connection was shed at " << i;
       }
       EXPECT_GT(ClosedCount(silent), silent.size() / 2) << "the cap was not held";
       EXPECT_EQ(0, server.StopWithin(SIGTERM, 12000));
       EXPECT_NE(std::string::npos, server.Stderr().find(" connections at the cap in the last "))
           << server.Stderr();
     }},
    {"HTTP/1.0: kept alive with Connection: keep-alive when asked, else closed after the answer",
     {},
     [](HostServer& server) {
       const std::string auth = "Authorization: Bearer " + server.token() + "\r\n";
       const std::string count = "GET /webapi?" + CountQuery() + " HTTP/1.0\r\n" + auth;
       const std::string body = CallBody("Test.Host", 1, "count", Json::Value(Json::objectValue));
       const std::string post = "POST /webapi HTTP/1.0\r\n" + auth +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n";
       struct {
         const char* what;
         std::string request;
         bool kept;
       } shapes[] = {
           {"asked", count + "Connection: keep-alive\r\n\r\n", true},
           {"asked as ab asks", count + "Connection: Keep-Alive\r\n\r\n", true},
           {"not asked", count + "\r\n", false},
           {"asked for close", count + "Connection: close\r\n\r\n", false},
           {"the page, asked", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
           {"the page, not asked", "GET / HTTP/1.0\r\n\r\n", false},
           // HTTP/1.0 has no 100 Continue: the body comes at once, unasked.
           {"a POST that expects 100-continue",
            post + "Expect: 100-continue\r\nConnection: keep-alive\r\n\r\n" + body, true},
           {"a POST, not asked", post + "\r\n" + body, false},
       };
       for (const auto& s : shapes) {
         SCOPED_TRACE(s.what);
         RawConnection conn(server.port());
         ASSERT_TRUE(conn.Send(s.request));
         Clock::time_point start = Clock::now();
         ASSERT_TRUE(conn.ReadUntil("\r\n\r\n", kAnswerMs)) << conn.received();
         const std::string& got = conn.received();
         EXPECT_EQ(0u, got.find("HTTP/1.1 200 ")) << got;
         EXPECT_EQ(std::string::npos, got.find("100 Continue")) << got;
         if (s.kept) {
           EXPECT_NE(std::string::npos, got.find("\r\nConnection: keep-alive\r\n")) << got;
           std::this_thread::sleep_for(std::chrono::milliseconds(300));
           EXPECT_FALSE(conn.PeerClosed()) << "closed although kept alive";
           // The next request on the same connection is answered too.
           ASSERT_TRUE(conn.Send(count + "\r\n"));
           EXPECT_TRUE(conn.ReadToClose(kAnswerMs));
           EXPECT_NE(got.find("HTTP/1.1 200 "), conn.received().rfind("HTTP/1.1 200 "))
               << conn.received();
         } else {
           EXPECT_NE(std::string::npos, got.find("\r\nConnection: close\r\n")) << got;
           // Closed right after the answer, not at the idle deadline.
           EXPECT_TRUE(conn.ReadToClose(kAnswerMs)) << "kept open";
           EXPECT_LT(MsSince(start), 2000);
         }
       }
       // HTTP/1.1 keeps alive without saying so.
       RawConnection conn(server.port());
       conn.Send("GET /webapi?" + CountQuery() + " HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n");
       ASSERT_TRUE(conn.ReadUntil("\r\n\r\n", kAnswerMs));
       EXPECT_EQ(std::string::npos, conn.received().find("\r\nConnection:")) << conn.received();
     }},
    {"TLS: ECDHE with AEAD suites only on 1.2, 1.3 as offered, ALPN http/1.1, for RSA and "
     "ECDSA certificates, under a system configuration that widens the defaults too; the "
     "refused handshakes are counted",
     {},
     [](HostServer&) {
       vorn_test::TempDir dir;
       const std::string h2 = std::string("\x02h2", 3);
       const std::string http11 = std::string("\x08http/1.1", 9);
       const std::string widening = dir.path() + "/widening.cnf";
       vorn_test::WriteFile(widening, kWideningConf);
       struct Offer {
         int version;
         const char* ciphers;
         std::string alpn;
         const char* chosen;  // the suite agreed on; nullptr: refused
       };
       struct {
         const char* key;   // openssl req -newkey
         std::string conf;  // the host's OPENSSL_CONF; "": as the test runs
         std::vector<Offer> offers;
       } certs[] = {
           {"rsa:2048",
            "",
            {
                {TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", http11,
                 "ECDHE-RSA-AES128-GCM-SHA256"},
                {TLS1_2_VERSION, "ECDHE-RSA-AES256-GCM-SHA384", "", "ECDHE-RSA-AES256-GCM-SHA384"},
                {TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", h2 + http11,
                 "ECDHE-RSA-CHACHA20-POLY1305"},
                // The client's order decides among the strong suites.
                {TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384", "",
                 "ECDHE-RSA-CHACHA20-POLY1305"},
                {TLS1_3_VERSION, nullptr, http11, "TLS_AES_256_GCM_SHA384"},
                {TLS1_2_VERSION, "AES128-GCM-SHA256", "", nullptr},  // plain-RSA key exchange
                {TLS1_2_VERSION, "AES256-SHA256", "", nullptr},
                {TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA256", "", nullptr},  // CBC
                {TLS1_2_VERSION, "ECDHE-RSA-AES256-SHA", "", nullptr},
                {TLS1_2_VERSION, "DHE-RSA-AES128-GCM-SHA256", "", nullptr},  // finite-field DH
                {TLS1_1_VERSION, nullptr, "", nullptr},
                {TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", h2, nullptr},  // no http/1.1
            }},
           {"ec -pkeyopt ec_paramgen_curve:prime256v1",
            "",
            {
                {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", http11,
                 "ECDHE-ECDSA-AES128-GCM-SHA256"},
                {TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384", "",
                 "ECDHE-ECDSA-AES256-GCM-SHA384"},
                {TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", "",
                 "ECDHE-ECDSA-CHACHA20-POLY1305"},
                {TLS1_3_VERSION, nullptr, "", "TLS_AES_256_GCM_SHA384"},
                {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256", "", nullptr},  // CBC
                {TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA", "", nullptr},
            }},
           // The host's policy is its own: a configuration that allows
           // everything widens nothing.
           {"rsa:2048",
            widening,
            {
                {TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", "", "ECDHE-RSA-AES128-GCM-SHA256"},
                {TLS1_2_VERSION, "AES128-GCM-SHA256", "", nullptr},
                {TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA256", "", nullptr},
                {TLS1_2_VERSION, "ECDHE-RSA-AES256-SHA", "", nullptr},
                {TLS1_2_VERSION, "DHE-RSA-AES128-GCM-SHA256", "", nullptr},
                {TLS1_1_VERSION, nullptr, "", nullptr},
                {TLS1_VERSION, nullptr, "", nullptr},
            }},
       };
       for (const auto& cert : certs) {
         SCOPED_TRACE(std::string(cert.key) + (cert.conf.empty() ? "" : ", widening"));
         const std::string key = dir.path() + "/key.pem";
         const std::string crt = dir.path() + "/cert.pem";
         ASSERT_EQ(0, system(("openssl req -x509 -newkey " + std::string(cert.key) +
                              " -nodes -days 2 -subj /CN=127.0.0.1 -keyout '" + key + "' -out '" +
                              crt + "' 2>/dev/null")
                                 .c_str()));
         HostServer tls;
         std::string error;
         std::vector<std::string> args = ModuleArgs();
         args.insert(args.end(), {"--tls-cert", crt, "--tls-key", key});
         {
           std::unique_ptr<ScopedEnv> conf;
           if (!cert.conf.empty()) conf = std::make_unique<ScopedEnv>("OPENSSL_CONF", cert.conf);
           ASSERT_TRUE(tls.Start(args, &error)) << error;
         }
         long refused = 0;
         for (const Offer& o : cert.offers) {
           const std::string what = std::string(o.ciphers                     ? o.ciphers
                                                : o.version == TLS1_3_VERSION ? "TLS 1.3"
                                                                              : "an old protocol") +
                                    " alpn " + std::to_string(o.alpn.size());
           SCOPED_TRACE(what);
           TlsOutcome got = TlsHandshake(tls.port(), o.version, o.ciphers, o.alpn);
           if (!got.offered) {
             // Only what the server must refuse may be missing here.
             EXPECT_EQ(nullptr, o.chosen) << "this OpenSSL cannot offer a suite the host serves";
             printf("  skipped: this OpenSSL cannot offer %s (version 0x%x)\n", what.c_str(),
                    o.version);
             continue;
           }
           EXPECT_EQ(o.chosen != nullptr, got.ok);
           if (o.chosen == nullptr) {
             ++refused;
             continue;
           }
           if (o.version == TLS1_3_VERSION) {
             EXPECT_EQ(0u, got.cipher.find("TLS_")) << got.cipher;
           } else {
             EXPECT_EQ(o.chosen, got.cipher);
           }
           EXPECT_EQ(o.alpn.empty() ? "" : "http/1.1", got.alpn);
         }
         EXPECT_EQ(0, tls.StopWithin(SIGTERM, 12000));
         EXPECT_EQ(refused, FailedHandshakesLogged(tls.Stderr())) << tls.Stderr();
       }
     }},
    {"stop means stop: slow, silent and idle clients do not hold it up",
     {},
     [](HostServer& server) {
       Connections silent = Open(server.port(), 50);
       Connections slow = Open(server.port(), 50);
       for (auto& c : slow) c->Send("POST /webapi HTTP/1.1\r\nHo");
       Connections idle = Open(server.port(), 10);
       for (auto& c : idle) {
         c->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
         c->ReadUntil("</html>", kAnswerMs);
       }
       Clock::time_point start = Clock::now();
       EXPECT_EQ(0, server.StopWithin(SIGTERM, 5000));
       EXPECT_LT(MsSince(start), 3000);
     }},
    {"stop lets a running handler finish and answer",
     {},
     [](HostServer& server) {
       HttpAnswer slow;
       std::thread call([&] {
         slow = Get(server.port(), server.token(), "api=Test.Host&version=1&method=sleep&ms=1500");
       });
       std::this_thread::sleep_for(std::chrono::milliseconds(300));
       EXPECT_EQ(0, server.StopWithin(SIGTERM, 12000));
       call.join();
       EXPECT_EQ(200, slow.status);
       EXPECT_EQ("{\"success\":true,\"data\":null}", slow.body);
     }},
    {"a handler that outlives the stop's grace time does not hold the process",
     {"--threads", "2"},
     [](HostServer& server) {
       std::thread call([&] {
         Get(server.port(), server.token(), "api=Test.Host&version=1&method=sleep&ms=20000");
       });
       std::this_thread::sleep_for(std::chrono::milliseconds(300));
       Clock::time_point start = Clock::now();
       EXPECT_EQ(0, server.StopWithin(SIGTERM, 15000)) << server.Stderr();
       EXPECT_LT(MsSince(start), 13000);
       EXPECT_NE(std::string::npos, server.Stderr().find("stopped with handlers still running"));
       call.join();
     }},
    {"every handler slot busy: other connections are still read, screened and refused at once",
     {"--threads", "2", "--max-queue", "0"},
     [](HostServer& server) {
       std::vector<std::thread> calls;
       for (int i = 0; i < 2; ++i) {
         calls.emplace_back([&] {
           Get(server.port(), server.token(), "api=Test.Host&version=1&method=sleep&ms=1500");
         });
       }
       std::this_thread::sleep_for(std::chrono::milliseconds(300));
       Clock::time_point start = Clock::now();
       std::string busy =
           RawExchange(server.port(), "GET /webapi?" + CountQuery() +
                                          " HTTP/1.1\r\nHost: x\r\nAuthorization: "
                                          "Bearer " +
                                          server.token() + "\r\nConnection: close\r\n\r\n");
       EXPECT_EQ(0u, busy.find("HTTP/1.1 503 ")) << busy;
       std::string denied =
           RawExchange(server.port(), "GET /webapi?" + CountQuery() +
                                          " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
       EXPECT_EQ(0u, denied.find("HTTP/1.1 401 ")) << denied;
       EXPECT_LT(MsSince(start), 1000);
       for (std::thread& t : calls) t.join();
     }},
};

class HostileTest : public HostServeTest {};

TEST_F(HostileTest, EachCaseLeavesTheServerServing) {
  for (const HostileCase& c : kCases) {
    SCOPED_TRACE(c.what);
    StartServer(c.args);
    Clock::time_point start = Clock::now();
    c.run(*server_);
    if (server_->Running()) {
      ExpectAnsweredAtOnce(*server_, "after the case");
      EXPECT_EQ(0, server_->Stop()) << server_->Stderr();
    }
    server_.reset();
    printf("  %-88s %5lld ms\n", c.what, MsSince(start));
  }
}

// The stop at its worst: every handler slot busy, the queue full, and the
// running handlers ending just after the grace time, when the stop has
// already dropped the waiting calls and is closing the connections. The
// process must end cleanly (under the sanitizers too: no report, exit 0)
// and the waiting calls never run (the late handlers' answers may still
// go out, with "Connection: close").
TEST_F(HostileTest, StopWithSlotsBusyAndQueueFullAsAHandlerEndsJustAfterTheGrace) {
  StartServer({"--threads", "2", "--max-queue", "2"});
  const int port = server_->port();
  const std::string token = server_->token();
  using std::chrono::system_clock;
  const auto stop_at = system_clock::now() + std::chrono::milliseconds(1500);
  // The grace time is 10 s; the handlers end 60 ms after it, well inside
  // the time Run gives the threads to come back.
  const long long end_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               (stop_at + std::chrono::milliseconds(10060)).time_since_epoch())
                               .count();
  std::vector<HttpAnswer> answers(4);
  std::vector<std::thread> calls;
  for (int i = 0; i < 2; ++i) {
    calls.emplace_back([&, i] {
      answers[i] =
          Get(port, token, "api=Test.Host&version=1&method=sleep&until=" + std::to_string(end_ms));
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  for (int i = 2; i < 4; ++i) {
    calls.emplace_back(
        [&, i] { answers[i] = Get(port, token, "api=Test.Host&version=1&method=echo"); });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  std::string busy = RawExchange(port, "GET /webapi?" + CountQuery() +
                                           " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                           token + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(0u, busy.find("HTTP/1.1 503 ")) << "slots and queue were not full: " << busy;
  std::this_thread::sleep_until(stop_at);
  EXPECT_EQ(0, server_->StopWithin(SIGTERM, 16000)) << server_->Stderr();
  for (std::thread& t : calls) t.join();
  for (int i = 2; i < 4; ++i) EXPECT_FALSE(answers[i].ok) << answers[i].status;
  const std::string err = server_->Stderr();
  EXPECT_NE(std::string::npos, err.find("webapi-host: stopped\n")) << err;
  EXPECT_EQ(std::string::npos, err.find("still running")) << err;
  EXPECT_EQ(std::string::npos, err.find("Test.Host/1/echo")) << "a waiting call ran: " << err;
  EXPECT_EQ(std::string::npos, err.find("Sanitizer")) << err;
  server_.reset();
}

// Standard error into a pipe that nobody reads: answers go on, log lines
// are dropped and counted, and the server still stops.
TEST_F(HostileTest, BlockedStandardErrorNeverBlocksARequest) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  server_.reset(new HostServer());
  server_->UseStderr(fds[1]);
  std::vector<std::string> args = ModuleArgs();
  std::string error;
  ASSERT_TRUE(server_->Start(args, &error)) << error;
  close(fds[1]);
  httplib::Client client("127.0.0.1", server_->port());
  client.set_keep_alive(true);
  client.set_read_timeout(5, 0);
  httplib::Headers auth{{"Authorization", "Bearer " + server_->token()}};
  Clock::time_point start = Clock::now();
  int answered = 0;
  const int kRequests = 8000;  // access lines well over the pipe and the buffer
  for (int i = 0; i < kRequests && MsSince(start) < 60000; ++i) {
    auto res = client.Get(("/webapi?" + CountQuery()).c_str(), auth);
    if (res && res->status == 200) ++answered;
  }
  EXPECT_EQ(kRequests, answered);
  // Now read what it wrote, and stop it.
  std::string err;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(0, server_->StopWithin(SIGTERM, 12000));
  server_.reset();
  reader.join();
  close(fds[0]);
  EXPECT_NE(std::string::npos, err.find(" log lines dropped")) << err.substr(err.size() - 300);
  EXPECT_NE(std::string::npos, err.find("stopping on signal 15")) << err.substr(err.size() - 300);
}

}  // namespace
}  // namespace host_test

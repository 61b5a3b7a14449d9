// The per-peer share and rate on a LAN (test_lan.h): `webapi-host serve`
// on a dual-stack [::] listener in the server's namespace, clients on the
// bridge and behind a router, IPv4 and IPv6. A LAN host is its address
// (each on-link IPv6 address one host); the hosts behind the router are
// their /64. An IPv4 client of the dual-stack listener is shown and named
// as its IPv4 address.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host/process/host_process.h"
#include "host/process/test_lan.h"

namespace host_test {
namespace {

struct Source {
  const char* host;  // its namespace in the TestLan
  const char* address;
};

enum class Outcome { kAnswered, kRefused, kOther };

const char* Name(Outcome o) {
  return o == Outcome::kAnswered ? "answered" : o == Outcome::kRefused ? "refused" : "other";
}

// Sends a /healthz request on `fd` and reads to the close: answered (200),
// refused (closed or reset with nothing sent back), or other (a timeout
// or another answer).
Outcome Ask(int fd) {
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return errno == ECONNRESET || errno == EPIPE ? Outcome::kRefused : Outcome::kOther;
  }
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  const bool reset = n < 0 && errno == ECONNRESET;
  if (got.rfind("HTTP/1.1 200", 0) == 0) return Outcome::kAnswered;
  return got.empty() && (n == 0 || reset) ? Outcome::kRefused : Outcome::kOther;
}

// One request from `from` to the server's `to` on a fresh connection.
Outcome AskFrom(const TestLan& lan, const Source& from, const std::string& to, int port) {
  const int fd = lan.Connect(from.host, from.address, to, port);
  if (fd < 0) return Outcome::kOther;
  const Outcome o = Ask(fd);
  close(fd);
  return o;
}

// Connections held open, closed when it goes.
struct Held {
  std::vector<int> fds;
  ~Held() {
    for (int fd : fds) close(fd);
  }
};

class LanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    if (!lan_.Build(&error)) GTEST_SKIP() << "no LAN of network namespaces: " << error;
  }

  // Starts a new `server_` in the server's namespace on [::] with plain
  // HTTP.
  void StartServer(const std::vector<std::string>& extra) {
    server_ = std::make_unique<HostServer>();
    const TestLan::Enter in(lan_, "server");
    ASSERT_TRUE(in.ok());
    std::vector<std::string> args = ModuleArgs();
    args.insert(args.end(), {"--listen", "[::]:0", "--insecure-http"});
    args.insert(args.end(), extra.begin(), extra.end());
    std::string error;
    ASSERT_TRUE(server_->Start(args, &error)) << error;
  }

  // The value of the refusals counted for `reason`, -1 when not found.
  long Refused(const std::string& reason) {
    std::string body;
    {
      const TestLan::Enter in(lan_, "server");
      httplib::Client client("127.0.0.1", server_->port());
      auto metrics = client.Get("/metrics", {{"Authorization", "Bearer " + server_->token()}});
      if (!metrics) return -1;
      body = metrics->body;
    }
    const std::string name = "webapi_host_connections_refused_total{reason=\"" + reason + "\"} ";
    const size_t at = body.find(name);
    return at == std::string::npos ? -1 : atol(body.c_str() + at + name.size());
  }

  TestLan lan_;
  std::unique_ptr<HostServer> server_;
};

// A --max-connections of 64 gives each peer a share of 8.
constexpr int kShare = 8;

TEST_F(LanTest, OneHostsShareRefusesItAloneAndARoutedSlash64IsOneHost) {
  struct {
    const char* what;
    const char* to;               // the server's address
    std::vector<Source> holders;  // take the share between them
    Source over;                  // then refused
    Source other;                 // still served
    const char* named;            // the refused peer in the log
  } cases[] = {
      {"IPv4 on the dual-stack listener: one LAN host, then the next",
       "10.77.0.1",
       {{"a", "10.77.0.2"}},
       {"a", "10.77.0.2"},
       {"b", "10.77.0.3"},
       "10.77.0.2"},
      {"IPv6: on-link addresses of one /64 are one host each",
       "fd77::1",
       {{"a", "fd77::2"}},
       {"a", "fd77::2"},
       {"b", "fd77::3"},
       "fd77::2"},
      {"IPv6: two addresses behind the router share their /64's share",
       "fd77::1",
       {{"far", "fd78::2"}, {"far", "fd78::3"}},
       {"far", "fd78::3"},
       {"a", "fd77::2"},
       "fd78::/64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartServer({"--max-connections", "64", "--peer-rate", "0"});
    {
      Held held;
      for (int i = 0; i < kShare; ++i) {
        const Source& s = c.holders[static_cast<size_t>(i) % c.holders.size()];
        const int fd = lan_.Connect(s.host, s.address, c.to, server_->port());
        ASSERT_GE(fd, 0) << s.address;
        held.fds.push_back(fd);
      }
      EXPECT_STREQ("refused", Name(AskFrom(lan_, c.over, c.to, server_->port())));
      EXPECT_STREQ("answered", Name(AskFrom(lan_, c.other, c.to, server_->port())));
      // Exactly the one over the share: every held connection got in.
      EXPECT_EQ(1, Refused("peer_share"));
    }
    // Its connections closed, the host is served again (once the server
    // has seen them go).
    Outcome again = Outcome::kOther;
    for (int i = 0; i < 100 && again != Outcome::kAnswered; ++i) {
      again = AskFrom(lan_, c.over, c.to, server_->port());
      if (again != Outcome::kAnswered) usleep(20000);
    }
    EXPECT_STREQ("answered", Name(again));
    ASSERT_EQ(0, server_->Stop());
    const std::string err = server_->Stderr();
    EXPECT_NE(std::string::npos, err.find(std::string("most from ") + c.named + ": ")) << err;
    EXPECT_EQ(std::string::npos, err.find("::ffff:")) << err;
  }
}

TEST_F(LanTest, APeerOverItsRateIsRefusedAtOnceWhileTheOtherIsServed) {
  struct {
    const char* what;
    const char* to;
    std::vector<Source> burst;  // opens kTries connections between them
    Source other;               // served meanwhile
    const char* named;          // the peer the log names
  } cases[] = {
      {"IPv4 on the dual-stack listener",
       "10.77.0.1",
       {{"a", "10.77.0.2"}},
       {"b", "10.77.0.3"},
       "10.77.0.2"},
      {"IPv6: on-link addresses of one /64 have a rate each",
       "fd77::1",
       {{"a", "fd77::2"}},
       {"b", "fd77::3"},
       "fd77::2"},
      {"IPv6: two addresses behind the router share their /64's rate",
       "fd77::1",
       {{"far", "fd78::2"}, {"far", "fd78::3"}},
       {"a", "fd77::2"},
       "fd78::/64"},
  };
  constexpr int kRate = 5;  // a burst of 10
  constexpr int kBurst = 2 * kRate;
  constexpr int kTries = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartServer({"--peer-rate", std::to_string(kRate)});
    int answered = 0, refused = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kTries; ++i) {
      const Source& s = c.burst[static_cast<size_t>(i) % c.burst.size()];
      const Outcome o = AskFrom(lan_, s, c.to, server_->port());
      EXPECT_NE(Outcome::kOther, o) << "try " << i << " from " << s.address;
      answered += o == Outcome::kAnswered ? 1 : 0;
      refused += o == Outcome::kRefused ? 1 : 0;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The burst gets in; beyond it, kRate a second at most however slow
    // the build; and refusals when the tries came faster than the refill.
    EXPECT_GE(answered, kBurst);
    EXPECT_LE(answered, kBurst + static_cast<int>(kRate * seconds) + 1) << seconds << " s";
    if (seconds < 1.5) {
      EXPECT_GT(refused, 0) << seconds << " s";
    }
    for (int i = 0; i < 3; ++i) {
      EXPECT_STREQ("answered", Name(AskFrom(lan_, c.other, c.to, server_->port()))) << i;
    }
    EXPECT_EQ(refused, Refused("peer_rate"));

    ASSERT_EQ(0, server_->Stop());
    const std::string err = server_->Stderr();
    if (refused > 0) {
      const std::string line = "refused " + std::to_string(refused) + " connection" +
                               (refused == 1 ? "" : "s") + " over their peer's rate";
      EXPECT_NE(std::string::npos, err.find(line)) << err;
      EXPECT_NE(std::string::npos, err.find(std::string("(most from ") + c.named + ": 100%)"))
          << err;
    }
    EXPECT_EQ(std::string::npos, err.find("::ffff:")) << err;
  }
}

}  // namespace
}  // namespace host_test

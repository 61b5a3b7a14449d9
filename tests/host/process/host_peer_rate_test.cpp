// The rate of new connections per peer, end to end: in a network namespace
// of the test's own, with a documentation address (192.0.2.1) on its
// loopback device, a client bound to that address is a peer that is not
// loopback while it talks to the server on 127.0.0.1. A burst over
// --peer-rate is refused at once, counted on /metrics and named in the
// log; loopback clients are not limited. Nothing leaves the namespace,
// which ends with the test process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host/process/host_process.h"

namespace host_test {
namespace {

constexpr char kPeer[] = "192.0.2.1";

// Sends a /healthz request from `source` and reads to the close: true when
// an answer came, false when the server closed without one.
bool Answered(int port, const char* source) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    const std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return got.rfind("HTTP/1.1 200", 0) == 0;
}

TEST(PeerRateTest, ABurstOverTheRateIsRefusedCountedAndNamed) {
  if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace (needs root)";
  ASSERT_EQ(0, system("ip link set lo up && ip addr add 192.0.2.1/32 dev lo"));

  HostServer server;
  std::vector<std::string> args = ModuleArgs();
  args.insert(args.end(), {"--peer-rate", "5"});  // a burst of 10
  std::string error;
  ASSERT_TRUE(server.Start(args, &error)) << error;

  constexpr int kTries = 40;
  int answered = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kTries; ++i) answered += Answered(server.port(), kPeer) ? 1 : 0;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int refused = kTries - answered;
  // The burst gets in; beyond it, 5 a second at most (however slow the build).
  EXPECT_GE(answered, 10);
  EXPECT_LE(answered, 10 + static_cast<int>(5 * seconds) + 1) << seconds << " s";
  if (seconds < 4) {
    EXPECT_GT(refused, 0);
  }

  // Loopback is not limited.
  for (int i = 0; i < kTries; ++i) ASSERT_TRUE(Answered(server.port(), "127.0.0.1")) << i;

  httplib::Client client("127.0.0.1", server.port());
  auto metrics = client.Get("/metrics", {{"Authorization", "Bearer " + server.token()}});
  ASSERT_TRUE(metrics);
  EXPECT_NE(std::string::npos,
            metrics->body.find("webapi_host_connections_refused_total{reason=\"peer_rate\"} " +
                               std::to_string(refused) + "\n"))
      << metrics->body;

  ASSERT_EQ(0, server.Stop());
  if (refused > 0) {
    const std::string line = "refused " + std::to_string(refused) + " connection" +
                             (refused == 1 ? "" : "s") + " over their peer's rate";
    EXPECT_NE(std::string::npos, server.Stderr().find(line)) << server.Stderr();
    EXPECT_NE(std::string::npos, server.Stderr().find("(most from 192.0.2.1: 100%)"))
        << server.Stderr();
  }
}

}  // namespace
}  // namespace host_test

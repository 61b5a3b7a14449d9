// The test LAN: namespaces, bridge, veths and addresses, made with ip(8).
#include "host/process/test_lan.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace host_test {

namespace {

// Runs `command` with sh; true when it exits 0, else false with its
// output in *error.
bool Sh(const std::string& command, std::string* error) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    *error = "popen: " + command;
    return false;
  }
  std::string output;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  if (pclose(pipe) != 0) {
    *error = command + ": " + output;
    return false;
  }
  return true;
}

// `text` as a socket address with `port`; false when it is no address.
bool AddressOf(const std::string& text, int port, sockaddr_storage* out, socklen_t* size) {
  memset(out, 0, sizeof *out);
  auto* v4 = reinterpret_cast<sockaddr_in*>(out);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    *size = sizeof *v4;
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    *size = sizeof *v6;
    return true;
  }
  return false;
}

}  // namespace

TestLan::~TestLan() {
  std::string ignored;
  for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) {
    Sh("ip netns del " + *it, &ignored);
  }
  if (run_mounted_) umount2("/run", MNT_DETACH);
}

bool TestLan::Build(std::string* error) {
  if (geteuid() != 0) {
    *error = "needs root (network namespaces)";
    return false;
  }
  // The test's own namespace: nothing it does reaches the machine's.
  if (unshare(CLONE_NEWNET) != 0) {
    *error = std::string("cannot make a network namespace: ") + strerror(errno);
    return false;
  }
  // ip(8) names namespaces by files under /run/netns: a private /run keeps
  // them from the machine's (the mount namespace is the test's already).
  if (mount("vorn-test-run", "/run", "tmpfs", 0, "mode=0755,size=1m") != 0) {
    *error = std::string("cannot mount a tmpfs on /run: ") + strerror(errno);
    return false;
  }
  run_mounted_ = true;
  mkdir("/run/netns", 0755);
  prefix_ = "vorn-lan-" + std::to_string(getpid()) + "-";

  auto add_namespace = [&](const std::string& host) {
    if (!Sh("ip netns add " + Namespace(host), error)) return false;
    namespaces_.push_back(Namespace(host));
    return Sh("ip -n " + Namespace(host) + " link set lo up", error);
  };
  const std::string lan = Namespace("lan");
  if (!add_namespace("lan") || !Sh("ip -n " + lan + " link add br0 type bridge", error) ||
      !Sh("ip -n " + lan + " link set br0 up", error)) {
    return false;
  }
  // A host on the bridge: eth0 in its namespace, its port in the LAN's.
  struct Host {
    const char* name;
    const char* v4;
    const char* v6;
  };
  const Host hosts[] = {{"server", "10.77.0.1", "fd77::1"},
                        {"a", "10.77.0.2", "fd77::2"},
                        {"b", "10.77.0.3", "fd77::3"},
                        {"router", "10.77.0.254", "fd77::fe"}};
  for (const Host& h : hosts) {
    const std::string ns = Namespace(h.name);
    const std::string port = std::string("p-") + h.name;
    if (!add_namespace(h.name) ||
        !Sh("ip link add " + port + " netns " + lan + " type veth peer name eth0 netns " + ns,
            error) ||
        !Sh("ip -n " + lan + " link set " + port + " master br0 up", error) ||
        !Sh("ip -n " + ns + " addr add " + h.v4 + "/24 dev eth0", error) ||
        !Sh("ip -n " + ns + " addr add " + h.v6 + "/64 dev eth0 nodad", error) ||
        !Sh("ip -n " + ns + " link set eth0 up", error)) {
      return false;
    }
  }
  // Behind the router: one host with two addresses in another /64.
  const std::string router = Namespace("router");
  const std::string far = Namespace("far");
  return add_namespace("far") &&
         Sh("ip link add far0 netns " + router + " type veth peer name eth0 netns " + far, error) &&
         Sh("ip -n " + router + " addr add fd78::1/64 dev far0 nodad", error) &&
         Sh("ip -n " + router + " link set far0 up", error) && Forward(error) &&
         Sh("ip -n " + far + " addr add fd78::2/64 dev eth0 nodad", error) &&
         Sh("ip -n " + far + " addr add fd78::3/64 dev eth0 nodad", error) &&
         Sh("ip -n " + far + " link set eth0 up", error) &&
         Sh("ip -n " + far + " -6 route add fd77::/64 via fd78::1", error) &&
         Sh("ip -n " + Namespace("server") + " -6 route add fd78::/64 via fd77::fe", error);
}

bool TestLan::Forward(std::string* error) const {
  // /proc/sys/net is the namespace of the thread that opens it.
  const Enter in(*this, "router");
  const int fd = open("/proc/sys/net/ipv6/conf/all/forwarding", O_WRONLY | O_CLOEXEC);
  const bool ok = in.ok() && fd >= 0 && write(fd, "1\n", 2) == 2;
  if (fd >= 0) close(fd);
  if (!ok) *error = std::string("cannot make the router forward: ") + strerror(errno);
  return ok;
}

TestLan::Enter::Enter(const TestLan& lan, const std::string& host) {
  back_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int to = open(("/run/netns/" + lan.Namespace(host)).c_str(), O_RDONLY | O_CLOEXEC);
  ok_ = back_ >= 0 && to >= 0 && setns(to, CLONE_NEWNET) == 0;
  if (to >= 0) close(to);
}

TestLan::Enter::~Enter() {
  if (back_ < 0) return;
  if (ok_ && setns(back_, CLONE_NEWNET) != 0) {
    // The thread would go on in the wrong namespace: nothing after it
    // could be trusted.
    perror("setns back");
    abort();
  }
  close(back_);
}

int TestLan::Connect(const std::string& host, const std::string& source, const std::string& to,
                     int port) const {
  sockaddr_storage from{}, target{};
  socklen_t from_size = 0, target_size = 0;
  if (!AddressOf(source, 0, &from, &from_size) || !AddressOf(to, port, &target, &target_size)) {
    return -1;
  }
  int fd;
  {
    const Enter in(*this, host);
    if (!in.ok()) return -1;
    fd = socket(from.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return -1;
  // Bounds the connect as well as each send and receive.
  const timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), from_size) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&target), target_size) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace host_test

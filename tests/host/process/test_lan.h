// A small LAN of network namespaces for the tests of the per-peer rules:
// a bridge in a namespace of its own, and a veth pair from it to each
// host's namespace, built with ip(8) as bench/lan_attack.sh builds its LAN.
//
//   server  10.77.0.1/24  fd77::1/64   (fd78::/64 via the router)
//   a       10.77.0.2/24  fd77::2/64
//   b       10.77.0.3/24  fd77::3/64
//   router  10.77.0.254/24 fd77::fe/64, and fd78::1/64 to far (forwarding)
//   far     fd78::2/64 and fd78::3/64  (fd77::/64 via the router)
//
// The addresses exist only inside these namespaces and nothing routes out.
// Build() first moves the calling thread (and so the children it starts)
// into a network namespace of its own and mounts a tmpfs on /run (the
// test's mount namespace is private), so that the namespaces' names are the
// test's alone; the destructor deletes them, and should the test die
// first, they go with its mount namespace (a server child it left running
// keeps only its own).
//
// Thread-safety: a TestLan belongs to the thread that built it; Enter and
// Connect change the calling thread's network namespace only.
#ifndef VORN_TESTS_HOST_PROCESS_TEST_LAN_H_
#define VORN_TESTS_HOST_PROCESS_TEST_LAN_H_

#include <string>
#include <vector>

namespace host_test {

class TestLan {
 public:
  TestLan() = default;
  ~TestLan();
  TestLan(const TestLan&) = delete;
  TestLan& operator=(const TestLan&) = delete;

  // Builds the LAN; false with *error when it cannot (not root, no
  // namespaces, no ip(8)).
  bool Build(std::string* error);

  // The calling thread in `host`'s namespace while it lives (a child
  // started meanwhile stays there).
  class Enter {
   public:
    Enter(const TestLan& lan, const std::string& host);
    ~Enter();
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;
    bool ok() const { return ok_; }

   private:
    int back_ = -1;
    bool ok_ = false;
  };

  // A TCP connection made in `host`'s namespace from `source` to `to` at
  // `port` (addresses as text, IPv4 or IPv6); -1 when it was not made
  // within a few seconds.
  int Connect(const std::string& host, const std::string& source, const std::string& to,
              int port) const;

 private:
  std::string Namespace(const std::string& host) const { return prefix_ + host; }
  // Turns on IPv6 forwarding in the router's namespace.
  bool Forward(std::string* error) const;

  std::string prefix_;
  std::vector<std::string> namespaces_;  // made so far, deleted at the end
  bool run_mounted_ = false;
};

}  // namespace host_test

#endif  // VORN_TESTS_HOST_PROCESS_TEST_LAN_H_

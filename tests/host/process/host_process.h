// Test helpers that run the real webapi-host binary as a child process:
// one-shot `call` runs, a `serve` child on a free loopback port, and small
// HTTP clients (cpp-httplib's, and a raw socket one for requests that a
// normal client would not send).
//
// The child inherits the test's private namespaces, so the /usr/vorn/etc it
// sees is the test's tmpfs.
//
// Thread-safety: a HostServer belongs to one thread; the HTTP helpers may
// be used from any thread.
#ifndef VORN_TESTS_HOST_PROCESS_HOST_PROCESS_H_
#define VORN_TESTS_HOST_PROCESS_HOST_PROCESS_H_

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "testkit/files.h"

namespace host_test {

// The module arguments that load the real module and the host test module.
std::vector<std::string> ModuleArgs();

struct RunResult {
  int exit_code = -1;  // -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// Runs webapi-host with `args` to completion; args starting with
// "--exe PATH" run the host binary at PATH instead of the build's.
RunResult RunHost(const std::vector<std::string>& args);

// A `webapi-host serve` child.
class HostServer {
 public:
  HostServer();
  ~HostServer();  // stops the child if still running; its files go with dir_
  HostServer(const HostServer&) = delete;
  HostServer& operator=(const HostServer&) = delete;

  // Starts the server with `args` (modules and serve options; --listen
  // 127.0.0.1:0 and --token-file are added unless given) and waits until it
  // prints its URL. False with *error when it does not come up.
  bool Start(const std::vector<std::string>& args, std::string* error);
  // Sends `sig`, then waits. Returns the exit code, -1 when it did not
  // exit normally within the time limit.
  int Stop(int sig = SIGTERM);
  // Sends `sig` and waits up to `ms`: the exit code, -1 when it did not
  // exit normally, -2 when it still ran (it is then killed).
  int StopWithin(int sig, int ms);
  // The child's standard error goes to `fd` instead of a file (set before
  // Start; Stderr() is then empty).
  void UseStderr(int fd) { stderr_fd_ = fd; }
  bool Running() const;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& token() const { return token_; }
  const std::string& token_file() const { return token_file_; }
  const std::string& dir() const { return dir_.path(); }
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  vorn_test::TempDir dir_;  // the child's output files and default token file
  std::string token_file_;
  std::string token_;
  pid_t pid_ = -1;
  int port_ = 0;
  int stderr_fd_ = -1;
};

struct HttpAnswer {
  bool ok = false;  // a response arrived
  int status = 0;
  std::string body;  // without a trailing newline
  std::string www_authenticate;
};

HttpAnswer Post(int port, const std::string& token, const std::string& body);
// `query` is put after "/webapi?" as it stands (already encoded).
HttpAnswer Get(int port, const std::string& token, const std::string& query);
// Sends `bytes` on a fresh connection and returns everything read until
// the server closes it or `timeout_ms` passes (a bound, generous for slow
// builds: the exchanges it serves end with the server closing).
std::string RawExchange(int port, const std::string& bytes, int timeout_ms = 10000);

// A raw client connection, written and read piece by piece: for requests
// whose body is sent only after the answer to their head is looked at.
class RawConnection {
 public:
  explicit RawConnection(int port);  // connects; ok() tells whether it did
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Sends all of `bytes`; false when the connection no longer takes them.
  bool Send(const std::string& bytes);
  // Reads until `text` is among the bytes received from offset `from` on
  // (true), or the peer closes or `timeout_ms` passes (false).
  bool ReadUntil(const std::string& text, int timeout_ms, size_t from = 0);
  // Reads until the peer closes the connection (true) or `timeout_ms`
  // passes (false).
  bool ReadToClose(int timeout_ms);
  // Sends `piece` over and over, `count` times at most, reading whatever
  // arrives meanwhile; stops when `text` has been received (true), or the
  // connection fails or `timeout_ms` passes (false).
  bool PumpUntil(const std::string& piece, size_t count, const std::string& text, int timeout_ms);

  // Reads what is there without waiting; true when the peer has closed.
  bool PeerClosed() {
    if (!closed_ && fd_ >= 0) ReadSome(0);
    return closed_;
  }

  const std::string& received() const { return received_; }
  size_t sent() const { return sent_; }    // bytes the kernel took
  bool closed() const { return closed_; }  // the peer closed or reset

 private:
  // Reads what is there within `wait_ms`; false when the peer closed.
  bool ReadSome(int wait_ms);

  int fd_ = -1;
  std::string received_;
  size_t sent_ = 0;
  bool closed_ = false;
};

// Percent-encodes every byte but unreserved ones.
std::string UrlEncode(const std::string& text);

}  // namespace host_test

#endif  // VORN_TESTS_HOST_PROCESS_HOST_PROCESS_H_

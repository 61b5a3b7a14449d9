// Child-process and HTTP helpers of the host tests.
#include "host/process/host_process.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace host_test {

namespace {

using vorn_test::ReadWholeFile;

// Forks and execs the host with stdout/stderr to the given files. Leading
// "--exe PATH" runs PATH instead of the build's host.
pid_t Spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err,
            int err_fd = -1) {
  // The argument strings and the pointer array are both built before the fork, so the child only
  // opens files, duplicates descriptors and execs. argv points into argv_s, which must not change
  // once the pointers are taken.
  std::vector<std::string> argv_s;
  size_t first = 0;
  if (args.size() >= 2 && args[0] == "--exe") {
    argv_s.push_back(args[1]);
    first = 2;
  } else {
    argv_s.push_back(VORN_WEBAPI_HOST);
  }
  argv_s.insert(argv_s.end(), args.begin() + first, args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A caller's err_fd takes the place of the err file, which is then not created at all.
    int e = err_fd >= 0 ? err_fd : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int n = open("/dev/null", O_RDONLY);
    // Exit code 120 means a redirection could not be opened and 121 that execv failed, which tells
    // both apart from the host's own exit codes in a test's result. _exit skips the exit handlers
    // and stdio buffers the child copied from the test.
    if (o < 0 || e < 0 || n < 0) _exit(120);
    dup2(n, 0);
    dup2(o, 1);
    dup2(e, 2);
    execv(argv[0], argv.data());
    _exit(121);
  }
  return pid;
}

// Waits for `pid` up to `ms`; returns the exit code, -1 on a signal, -2 on
// timeout.
int WaitFor(pid_t pid, int ms) {
  // Polls every 10 ms with WNOHANG, looking at the child before the clock, so even a limit of 0
  // gets one look. After -2 the child is still not reaped: the caller has to kill it and wait
  // again.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Without a response the defaults stay, ok false and status 0. Only one trailing newline is
// dropped, so a body ending in two keeps the first.
HttpAnswer FromResult(const httplib::Result& res) {
  HttpAnswer answer;
  if (!res) return answer;
  answer.ok = true;
  answer.status = res->status;
  answer.body = res->body;
  if (!answer.body.empty() && answer.body.back() == '\n') answer.body.pop_back();
  answer.www_authenticate = res->get_header_value("WWW-Authenticate");
  return answer;
}

httplib::Headers AuthHeaders(const std::string& token) {
  httplib::Headers headers;
  // An empty token sends no Authorization header at all, rather than an empty Bearer one.
  if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
  return headers;
}

}  // namespace

std::vector<std::string> ModuleArgs() {
  return {"--module", VORN_PAIR_MODULE, "--module", VORN_HOST_TEST_MODULE};
}

RunResult RunHost(const std::vector<std::string>& args) {
  RunResult result;
  vorn_test::TempDir temp;
  const std::string& dir = temp.path();
  if (dir.empty()) return result;
  pid_t pid = Spawn(args, dir + "/out", dir + "/err");
  if (pid > 0) {
    result.exit_code = WaitFor(pid, 60000);
    // The second wait reaps the killed child, and the timeout is then reported as -1, as for a
    // child ended by a signal. What it wrote until then is still read below, before temp goes out
    // of scope.
    if (result.exit_code == -2) {
      kill(pid, SIGKILL);
      WaitFor(pid, 5000);
      result.exit_code = -1;
    }
  }
  result.out = ReadWholeFile(dir + "/out");
  result.err = ReadWholeFile(dir + "/err");
  return result;
}

// dir_ is declared before token_file_, so its path already exists when this initializer uses it.
HostServer::HostServer() : token_file_(dir_.path() + "/token") {}

HostServer::~HostServer() {
  if (pid_ > 0) Stop();
}

bool HostServer::Start(const std::vector<std::string>& args, std::string* error) {
  std::vector<std::string> all = args;
  bool has_listen = false;
  bool has_token = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--listen") has_listen = true;
    // A --token-file given by the caller replaces the default path, so that the token is later
    // read from where the server keeps it.
    if (args[i] == "--token-file" && i + 1 < args.size()) {
      has_token = true;
      token_file_ = args[i + 1];
    }
  }
  all.push_back("serve");
  // Additions go at the end because Spawn recognises --exe only as the very first argument.
  if (!has_listen) all.insert(all.end(), {"--listen", "127.0.0.1:0"});
  if (!has_token) all.insert(all.end(), {"--token-file", token_file_});
  pid_ = Spawn(all, dir_.path() + "/out", dir_.path() + "/err", stderr_fd_);
  if (pid_ < 0) {
    *error = "fork failed";
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string out = Stdout();
    // "listening on http://127.0.0.1:PORT/..." or "http://[::]:PORT/...":
    // the port follows the host (an IPv6 one in brackets).
    size_t at = out.find("listening on http");
    if (at != std::string::npos) at = out.find("://", at);
    if (at != std::string::npos) at = out.find(out[at + 3] == '[' ? "]:" : ":", at + 3);
    // The file is read while the child writes it, so the port counts only once its line has ended;
    // otherwise "80" could be taken from a half-written "8080". atoi stops at the slash after the
    // digits.
    if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
      port_ = atoi(out.c_str() + out.find(':', at) + 1);
      token_ = ReadWholeFile(token_file_);
      while (!token_.empty() && (token_.back() == '\n' || token_.back() == ' ')) token_.pop_back();
      return true;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has just reaped the child, so its pid is forgotten and the destructor will not
      // signal it. After a plain timeout pid_ stays set, and Stop still ends the child.
      pid_ = -1;
      *error = "server exited: " + Stderr();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  *error = "server did not start: " + Stderr();
  return false;
}

int HostServer::Stop(int sig) {
  // The guard matters beyond the return value: kill with pid -1 would signal every process the
  // test may signal, and 0 its whole process group.
  if (pid_ <= 0) return -1;
  kill(pid_, sig);
  int rc = WaitFor(pid_, 30000);
  if (rc == -2) {
    kill(pid_, SIGKILL);
    WaitFor(pid_, 5000);
    rc = -1;
  }
  pid_ = -1;
  return rc;
}

int HostServer::StopWithin(int sig, int ms) {
  if (pid_ <= 0) return -1;
  kill(pid_, sig);
  int rc = WaitFor(pid_, ms);
  // Unlike Stop, this keeps -2 as the result, so a test can tell a child that overran its limit
  // from one that died by a signal.
  if (rc == -2) {
    kill(pid_, SIGKILL);
    WaitFor(pid_, 5000);
  }
  pid_ = -1;
  return rc;
}

bool HostServer::Running() const {
  if (pid_ <= 0) return false;
  int status = 0;
  return waitpid(pid_, &status, WNOHANG) == 0;
}

std::string HostServer::Stdout() const { return ReadWholeFile(dir_.path() + "/out"); }
std::string HostServer::Stderr() const { return ReadWholeFile(dir_.path() + "/err"); }

HttpAnswer Post(int port, const std::string& token, const std::string& body) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);
  return FromResult(client.Post("/webapi", AuthHeaders(token), body, "application/json"));
}

HttpAnswer Get(int port, const std::string& token, const std::string& query) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);
  return FromResult(client.Get(("/webapi?" + query).c_str(), AuthHeaders(token)));
}

std::string RawExchange(int port, const std::string& bytes, int timeout_ms) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
      // would end the test. The loop then stops sending but still reads, since the server may have
      // answered before it closed.
      ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      // Waiting in slices of 50 ms lets the loop check the deadline even when nothing arrives.
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return got;
}

RawConnection::RawConnection(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) close(fd_);
}

bool RawConnection::Send(const std::string& bytes) {
  if (fd_ < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
    // Counted per send call, so sent_ is right even when a later part of the same bytes fails.
    sent_ += static_cast<size_t>(n);
  }
  return true;
}

bool RawConnection::ReadSome(int wait_ms) {
  pollfd p{fd_, POLLIN, 0};
  // Nothing arriving in time is not a failure: true only means the connection is not known to be
  // closed, so callers loop against a deadline of their own.
  if (poll(&p, 1, wait_ms) <= 0) return true;
  char buf[16384];
  ssize_t n = recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  received_.append(buf, static_cast<size_t>(n));
  return true;
}

bool RawConnection::ReadUntil(const std::string& text, int timeout_ms, size_t from) {
  if (fd_ < 0) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Searches all that was received since `from`, not just the newest chunk, so a text split over
  // two reads is found. Text that came earlier matches at once; pass received().size() as `from`
  // to wait for new bytes.
  while (received_.find(text, from) == std::string::npos) {
    if (closed_ || std::chrono::steady_clock::now() > deadline || !ReadSome(50)) {
      return received_.find(text, from) != std::string::npos;
    }
  }
  return true;
}

bool RawConnection::ReadToClose(int timeout_ms) {
  if (fd_ < 0) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!closed_ && std::chrono::steady_clock::now() < deadline) ReadSome(50);
  return closed_;
}

bool RawConnection::PumpUntil(const std::string& piece, size_t count, const std::string& text,
                              int timeout_ms) {
  if (fd_ < 0) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t pieces = 0;
  size_t offset = 0;  // into the piece being sent
  bool can_send = true;
  while (received_.find(text) == std::string::npos) {
    if (closed_ || std::chrono::steady_clock::now() > deadline) return false;
    // POLLOUT is asked for only while there is something to send. An idle socket is nearly always
    // writable, so poll would otherwise return at once and the loop would spin while waiting for
    // the answer.
    bool sending = can_send && pieces < count;
    pollfd p{fd_, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 50) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      // Reading comes before sending. When the peer has closed, `continue` returns to the loop
      // condition, which looks for the text before closed_ is tested, so an answer followed by a
      // close still counts.
      if (!ReadSome(0)) continue;
    }
    if (sending && (p.revents & POLLOUT)) {
      // MSG_DONTWAIT keeps a full send buffer from blocking the loop, which must go on reading.
      // After a partial send the rest follows from offset: if 4 of 10 bytes are taken, the next
      // send starts at byte 4, and the piece counts only when all 10 are out.
      ssize_t n =
          send(fd_, piece.data() + offset, piece.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        can_send = false;  // refused or reset: what was answered may still be read
      } else if (n > 0) {
        sent_ += static_cast<size_t>(n);
        offset += static_cast<size_t>(n);
        if (offset == piece.size()) {
          offset = 0;
          ++pieces;
        }
      }
    }
  }
  return true;
}

std::string UrlEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes above 127 valid for isalnum and for the table index. Byte 0xEA
  // gives 14 and 10, so "%EA"; a space, 0x20, gives "%20".
  for (unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace host_test

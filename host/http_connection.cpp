// The connection loop of ConnectionServer and its socket stream.
#include "host/http_connection.h"

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>

namespace webapi_host {

namespace {

using Clock = std::chrono::steady_clock;

thread_local bool t_close_after = false;

constexpr int kPollSliceMs = 50;  // how soon an idle connection sees the server stop

int Milliseconds(time_t sec, time_t usec) {
  long long ms = static_cast<long long>(sec) * 1000 + usec / 1000;
  return static_cast<int>(std::min<long long>(std::max<long long>(ms, 0), INT_MAX));
}

int MillisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<long long>(left.count(), 0));
}

// Waits up to `ms` for `events` on `fd`: > 0 ready (or hung up), 0 timed
// out, < 0 failed.
int Wait(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int r = poll(&p, 1, ms);
    if (r >= 0 || errno != EINTR) return r;
    ms = MillisecondsUntil(deadline);
  }
}

void Address(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  sockaddr* sa = reinterpret_cast<sockaddr*>(&addr);
  if ((peer ? getpeername(fd, sa, &len) : getsockname(fd, sa, &len)) != 0) return;
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  if (getnameinfo(sa, len, host, sizeof host, service, sizeof service,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return;
  }
  ip = host;
  port = atoi(service);
}

// A connected socket as httplib reads and writes it: reads go through a
// buffer (httplib reads request lines a byte at a time), and every
// operation waits at most its timeout.
class SocketStream : public httplib::Stream {
 public:
  SocketStream(int fd, int read_ms, int write_ms)
      : fd_(fd), read_ms_(read_ms), write_ms_(write_ms) {}

  using httplib::Stream::write;

  bool is_readable() const override { return Buffered() || Wait(fd_, POLLIN, read_ms_) > 0; }
  bool is_writable() const override { return Wait(fd_, POLLOUT, write_ms_) > 0; }

  ssize_t read(char* ptr, size_t size) override {
    if (Buffered()) return TakeBuffered(ptr, size);
    if (Wait(fd_, POLLIN, read_ms_) <= 0) return -1;
    if (size >= sizeof buffer_) return Receive(ptr, size);
    ssize_t n = Receive(buffer_, sizeof buffer_);
    if (n <= 0) return n;
    begin_ = 0;
    end_ = static_cast<size_t>(n);
    return TakeBuffered(ptr, size);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (Wait(fd_, POLLOUT, write_ms_) <= 0) return -1;
    for (;;) {
      ssize_t n = send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    Address(fd_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    Address(fd_, false, ip, port);
  }
  socket_t socket() const override { return fd_; }

  // Bytes already received and not yet read: a request sent right behind
  // the last one.
  bool Buffered() const { return begin_ < end_; }

 private:
  ssize_t Receive(char* ptr, size_t size) {
    for (;;) {
      ssize_t n = recv(fd_, ptr, size, 0);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  ssize_t TakeBuffered(char* ptr, size_t size) {
    size_t n = std::min(size, end_ - begin_);
    memcpy(ptr, buffer_ + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  const int fd_;
  const int read_ms_;
  const int write_ms_;
  char buffer_[4096];
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Ends the stream after what was written, drops what the client still
// sends for a short while, and closes.
void LingeringClose(int fd) {
  shutdown(fd, SHUT_WR);
  Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(ConnectionServer::kLingerMs);
  size_t dropped = 0;
  char buf[16384];
  while (dropped < ConnectionServer::kLingerBytes) {
    int left = MillisecondsUntil(deadline);
    if (left == 0 || Wait(fd, POLLIN, left) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) break;  // the client closed (or reset) its side
    dropped += static_cast<size_t>(n);
  }
  close(fd);
}

}  // namespace

void ConnectionServer::CloseAfterResponse() { t_close_after = true; }

bool ConnectionServer::ClosingAfterResponse() { return t_close_after; }

bool ConnectionServer::WaitForRequest(socket_t sock) const {
  Clock::time_point deadline =
      Clock::now() + std::chrono::seconds(std::max<time_t>(keep_alive_timeout_sec_, 0));
  for (;;) {
    if (svr_sock_ == INVALID_SOCKET) return false;  // the server is stopping
    int left = MillisecondsUntil(deadline);
    int r = Wait(sock, POLLIN, std::min(left, kPollSliceMs));
    if (r != 0) return r > 0;
    if (left == 0) return false;
  }
}

bool ConnectionServer::process_and_close_socket(socket_t sock) {
  SocketStream stream(sock, Milliseconds(read_timeout_sec_, read_timeout_usec_),
                      Milliseconds(write_timeout_sec_, write_timeout_usec_));
  bool ok = true;
  bool linger = false;
  for (size_t left = std::max<size_t>(keep_alive_max_count_, 1); left > 0; --left) {
    if (svr_sock_ == INVALID_SOCKET) break;
    if (!stream.Buffered() && !WaitForRequest(sock)) break;
    t_close_after = false;
    if (before_request_) before_request_();
    bool connection_closed = false;
    ok = process_request(stream, left == 1, connection_closed, nullptr);
    linger = t_close_after;
    t_close_after = false;
    if (!ok || connection_closed || linger) break;
  }
  if (linger) {
    LingeringClose(sock);
  } else {
    shutdown(sock, SHUT_RDWR);
    close(sock);
  }
  return ok;
}

}  // namespace webapi_host

// Deadline-bound reads and writes of frames.
#include "host/link/link_io.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>

namespace webapi_host {

namespace {

// Waits for `events` on fd (and readability of `wake`, -1 for none) until
// `by`: kOk when fd is ready, kWoken, kTimeout or kFailed.
LinkIo Await(int fd, short events, LinkClock::time_point by, int wake) {
  for (;;) {
    int timeout = -1;
    if (by != LinkClock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(by - LinkClock::now());
      if (left.count() <= 0) return LinkIo::kTimeout;
      timeout = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    }
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    const int n = poll(fds, wake >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LinkIo::kFailed;
    if (n == 0) continue;  // the deadline check above ends it
    if (wake >= 0 && fds[1].revents != 0) return LinkIo::kWoken;
    return LinkIo::kOk;  // ready, closed or failed: the transfer tells
  }
}

// Reads `n` bytes into `data` by `by`. *got counts what came.
LinkIo ReadBy(int fd, char* data, size_t n, LinkClock::time_point by, int wake, size_t* got) {
  *got = 0;
  while (*got < n) {
    const LinkIo ready = Await(fd, POLLIN, by, *got == 0 ? wake : -1);
    if (ready != LinkIo::kOk) return ready;
    const ssize_t r = recv(fd, data + *got, n - *got, MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (r < 0) return LinkIo::kFailed;
    if (r == 0) return *got == 0 ? LinkIo::kEnd : LinkIo::kFailed;
    *got += static_cast<size_t>(r);
  }
  return LinkIo::kOk;
}

}  // namespace

LinkIo ReadFrame(int fd, FrameType type, const FrameDeadlines& deadlines, int wake,
                 std::string* payload) {
  char header[kFrameHeaderBytes];
  size_t got = 0;
  // The first byte, waited for as long as start_by allows.
  LinkIo io = ReadBy(fd, header, 1, deadlines.start_by, wake, &got);
  if (io != LinkIo::kOk) return io;
  const LinkClock::time_point done_by =
      std::min(LinkClock::now() + deadlines.rest, deadlines.done_by);
  io = ReadBy(fd, header + 1, sizeof(header) - 1, done_by, -1, &got);
  if (io != LinkIo::kOk) return io == LinkIo::kEnd ? LinkIo::kFailed : io;
  uint32_t length = 0;
  if (DecodeHeader(std::string_view(header, sizeof(header)), type, &length) != FrameFault::kNone) {
    return LinkIo::kFailed;
  }
  // Grown as the bytes come, so a length claimed is not memory taken.
  constexpr size_t kStep = 1 << 20;
  payload->clear();
  while (payload->size() < length) {
    const size_t at = payload->size();
    const size_t want = std::min<size_t>(length - at, kStep);
    payload->resize(at + want);
    io = ReadBy(fd, payload->data() + at, want, done_by, -1, &got);
    if (io != LinkIo::kOk) return io == LinkIo::kEnd ? LinkIo::kFailed : io;
  }
  return LinkIo::kOk;
}

LinkIo WritePieces(int fd, const std::vector<std::string_view>& pieces,
                   LinkClock::time_point done_by) {
  constexpr size_t kMaxIov = 64;
  size_t first = 0;   // the piece being written
  size_t offset = 0;  // bytes of it written
  while (first < pieces.size()) {
    iovec iov[kMaxIov];
    size_t count = 0;
    for (size_t i = first; i < pieces.size() && count < kMaxIov; ++i) {
      const size_t skip = i == first ? offset : 0;
      iov[count].iov_base = const_cast<char*>(pieces[i].data() + skip);
      iov[count].iov_len = pieces[i].size() - skip;
      ++count;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    const ssize_t w = sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
      const LinkIo ready = Await(fd, POLLOUT, done_by, -1);
      if (ready != LinkIo::kOk) return ready;
      continue;
    }
    if (w < 0) return LinkIo::kFailed;
    size_t left = static_cast<size_t>(w);
    while (first < pieces.size() && left >= pieces[first].size() - offset) {
      left -= pieces[first].size() - offset;
      offset = 0;
      ++first;
    }
    offset += left;
  }
  return LinkIo::kOk;
}

bool StillOpen(int fd) {
  pollfd p = {fd, POLLIN, 0};
  const int n = poll(&p, 1, 0);
  return n == 0;
}

}  // namespace webapi_host

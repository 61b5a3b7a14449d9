// Deadline-bound reads and writes of frames.
#include "host/link/link_io.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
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

// A short wait for a peer that is about to write: a pause instruction
// where there is one (it leaves the core's pipeline to a sibling thread).
void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  for (int i = 0; i < 32; ++i) __builtin_ia32_pause();
#endif
}

// One non-blocking receive: the bytes it got, 0 at the peer's end, -1 with
// errno (EAGAIN: nothing there yet).
ssize_t Receive(int fd, char* data, size_t n) {
  ssize_t r;
  do {
    r = recv(fd, data, n, MSG_DONTWAIT);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Reads at least one byte and at most `n` into `data` by `by`: *got bytes.
// A wait for a peer's next frame (`first`) blocks in poll(2) at once, or
// after trying for `spin` (an answer due in microseconds then costs no
// sleep and no wakeup); the rest of a frame is usually there already, so
// its receive comes first.
LinkIo ReadSome(int fd, char* data, size_t n, LinkClock::time_point by, int wake, bool first,
                LinkClock::duration spin, size_t* got) {
  *got = 0;
  ssize_t r = -1;
  errno = EAGAIN;
  if (!first || spin > LinkClock::duration::zero()) {
    const LinkClock::time_point until = std::min(LinkClock::now() + spin, by);
    r = Receive(fd, data, n);
    while (r < 0 && errno == EAGAIN && LinkClock::now() < until) {
      Relax();
      r = Receive(fd, data, n);
    }
  }
  while (r < 0 && errno == EAGAIN) {
    const LinkIo ready = Await(fd, POLLIN, by, wake);
    if (ready != LinkIo::kOk) return ready;
    r = Receive(fd, data, n);
  }
  if (r < 0) return LinkIo::kFailed;
  if (r == 0) return LinkIo::kEnd;
  *got = static_cast<size_t>(r);
  return LinkIo::kOk;
}

// A frame's payload as it is read: the bytes that came with the header
// first (a frame of a few kilobytes takes one receive), then the socket's.
// Only one frame is ever in flight on a connection, so a byte past the
// frame is the peer's fault.
class FrameReader {
 public:
  static constexpr size_t kAhead = 8192;

  // Reads a header of `type`; the payload's length in length().
  LinkIo Start(int fd, FrameType type, const FrameDeadlines& deadlines, int wake) {
    fd_ = fd;
    LinkIo io = ReadSome(fd, buffer_, sizeof(buffer_), deadlines.start_by, wake, true,
                         deadlines.spin, &got_);
    if (io != LinkIo::kOk) return io;
    by_ = std::min(LinkClock::now() + deadlines.rest, deadlines.done_by);
    while (got_ < kFrameHeaderBytes) {
      size_t more = 0;
      io = ReadSome(fd, buffer_ + got_, sizeof(buffer_) - got_, by_, -1, false, {}, &more);
      if (io != LinkIo::kOk) return io == LinkIo::kEnd ? LinkIo::kFailed : io;
      got_ += more;
    }
    if (DecodeHeader(std::string_view(buffer_, kFrameHeaderBytes), type, &length_) !=
            FrameFault::kNone ||
        got_ - kFrameHeaderBytes > length_) {
      return LinkIo::kFailed;
    }
    used_ = kFrameHeaderBytes;
    return LinkIo::kOk;
  }

  uint32_t length() const { return length_; }

  // The payload's next `n` bytes into `data`.
  LinkIo Read(char* data, size_t n) {
    const size_t ahead = std::min(n, got_ - used_);
    memcpy(data, buffer_ + used_, ahead);
    used_ += ahead;
    for (size_t done = ahead; done < n;) {
      size_t more = 0;
      const LinkIo io = ReadSome(fd_, data + done, n - done, by_, -1, false, {}, &more);
      if (io != LinkIo::kOk) return io == LinkIo::kEnd ? LinkIo::kFailed : io;
      done += more;
    }
    return LinkIo::kOk;
  }

  // The payload's next `n` bytes onto the end of *text, in place.
  LinkIo ReadText(size_t n, AnswerText* text) {
    const size_t ahead = std::min(n, got_ - used_);
    text->append(buffer_ + used_, ahead);
    used_ += ahead;
    for (n -= ahead; n > 0;) {
      size_t room = 0;
      char* at = text->Room(n, &room);
      size_t more = 0;
      const LinkIo io = ReadSome(fd_, at, room, by_, -1, false, {}, &more);
      if (io != LinkIo::kOk) return io == LinkIo::kEnd ? LinkIo::kFailed : io;
      text->Commit(more);
      n -= more;
    }
    return LinkIo::kOk;
  }

 private:
  int fd_ = -1;
  LinkClock::time_point by_;
  uint32_t length_ = 0;
  size_t got_ = 0;   // bytes in buffer_
  size_t used_ = 0;  // of them, taken
  char buffer_[kFrameHeaderBytes + kAhead];
};

}  // namespace

LinkIo ReadFrame(int fd, FrameType type, const FrameDeadlines& deadlines, int wake,
                 std::string* payload) {
  FrameReader reader;
  LinkIo io = reader.Start(fd, type, deadlines, wake);
  if (io != LinkIo::kOk) return io;
  // Grown as the bytes come, so a length claimed is not memory taken.
  constexpr size_t kStep = 1 << 20;
  payload->clear();
  while (payload->size() < reader.length()) {
    const size_t at = payload->size();
    const size_t want = std::min<size_t>(reader.length() - at, kStep);
    payload->resize(at + want);
    io = reader.Read(payload->data() + at, want);
    if (io != LinkIo::kOk) return io;
  }
  return LinkIo::kOk;
}

LinkIo ReadAnswer(int fd, const FrameDeadlines& deadlines, CallResult* result, AuditCounts* counts,
                  bool* well_formed) {
  *well_formed = true;
  FrameReader reader;
  LinkIo io = reader.Start(fd, FrameType::kAnswer, deadlines, -1);
  if (io != LinkIo::kOk) return io;
  char head[kAnswerHeadBytes];
  if (reader.length() < sizeof(head)) {
    *well_formed = false;
    return LinkIo::kOk;
  }
  io = reader.Read(head, sizeof(head));
  if (io != LinkIo::kOk) return io;
  AnswerParts parts;
  if (!DecodeAnswerHead(std::string_view(head, sizeof(head)), reader.length(), result, counts,
                        &parts)) {
    *well_formed = false;
    return LinkIo::kOk;
  }
  // The envelope goes straight into the text the HTTP answer sends.
  result->text.clear();
  io = reader.ReadText(parts.envelope, &result->text);
  if (io != LinkIo::kOk) {
    result->text.clear();
    return io;
  }
  result->message.resize(parts.message);
  return reader.Read(result->message.data(), parts.message);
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

LinkIo AwaitReadable(int fd, LinkClock::time_point by, int wake) {
  return Await(fd, POLLIN, by, wake);
}

bool StillOpen(int fd) {
  pollfd p = {fd, POLLIN, 0};
  const int n = poll(&p, 1, 0);
  return n == 0;
}

}  // namespace webapi_host

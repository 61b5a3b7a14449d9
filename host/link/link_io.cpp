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
// The receive comes before the wait, so bytes already there cost no
// poll(2); with nothing there it tries again for `spin` before it blocks
// (an answer due in microseconds then costs no sleep and no wakeup).
LinkIo ReadSome(int fd, char* data, size_t n, LinkClock::time_point by, int wake,
                LinkClock::duration spin, size_t* got) {
  *got = 0;
  ssize_t r = Receive(fd, data, n);
  if (r < 0 && errno == EAGAIN && spin > LinkClock::duration::zero()) {
    const LinkClock::time_point until = std::min(LinkClock::now() + spin, by);
    do {
      Relax();
      r = Receive(fd, data, n);
    } while (r < 0 && errno == EAGAIN && LinkClock::now() < until);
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

// Reads `n` bytes into `data` by `by`; the peer's end before all came is
// kFailed.
LinkIo ReadAll(int fd, char* data, size_t n, LinkClock::time_point by) {
  for (size_t done = 0; done < n;) {
    size_t got = 0;
    const LinkIo io = ReadSome(fd, data + done, n - done, by, -1, {}, &got);
    if (io != LinkIo::kOk) return io == LinkIo::kEnd ? LinkIo::kFailed : io;
    done += got;
  }
  return LinkIo::kOk;
}

// Reads a frame's header of `type`: its payload's length in *length, and
// the time by which the rest must come in *done_by.
LinkIo ReadHeader(int fd, FrameType type, const FrameDeadlines& deadlines, int wake,
                  uint32_t* length, LinkClock::time_point* done_by) {
  char header[kFrameHeaderBytes];
  size_t got = 0;
  // The first bytes, waited for as long as start_by allows.
  LinkIo io = ReadSome(fd, header, sizeof(header), deadlines.start_by, wake, deadlines.spin, &got);
  if (io != LinkIo::kOk) return io;
  *done_by = std::min(LinkClock::now() + deadlines.rest, deadlines.done_by);
  io = ReadAll(fd, header + got, sizeof(header) - got, *done_by);
  if (io != LinkIo::kOk) return io;
  const FrameFault fault = DecodeHeader(std::string_view(header, sizeof(header)), type, length);
  return fault == FrameFault::kNone ? LinkIo::kOk : LinkIo::kFailed;
}

// Reads `n` bytes onto the end of *text, in place, by `by`.
LinkIo ReadText(int fd, size_t n, LinkClock::time_point by, AnswerText* text) {
  while (n > 0) {
    size_t room = 0;
    char* at = text->Room(n, &room);
    size_t got = 0;
    const LinkIo io = ReadSome(fd, at, room, by, -1, {}, &got);
    if (io != LinkIo::kOk) return io == LinkIo::kEnd ? LinkIo::kFailed : io;
    text->Commit(got);
    n -= got;
  }
  return LinkIo::kOk;
}

}  // namespace

LinkIo ReadFrame(int fd, FrameType type, const FrameDeadlines& deadlines, int wake,
                 std::string* payload) {
  uint32_t length = 0;
  LinkClock::time_point done_by;
  LinkIo io = ReadHeader(fd, type, deadlines, wake, &length, &done_by);
  if (io != LinkIo::kOk) return io;
  // Grown as the bytes come, so a length claimed is not memory taken.
  constexpr size_t kStep = 1 << 20;
  payload->clear();
  while (payload->size() < length) {
    const size_t at = payload->size();
    const size_t want = std::min<size_t>(length - at, kStep);
    payload->resize(at + want);
    io = ReadAll(fd, payload->data() + at, want, done_by);
    if (io != LinkIo::kOk) return io;
  }
  return LinkIo::kOk;
}

LinkIo ReadAnswer(int fd, const FrameDeadlines& deadlines, CallResult* result, AuditCounts* counts,
                  bool* well_formed) {
  *well_formed = true;
  uint32_t length = 0;
  LinkClock::time_point done_by;
  LinkIo io = ReadHeader(fd, FrameType::kAnswer, deadlines, -1, &length, &done_by);
  if (io != LinkIo::kOk) return io;
  char head[kAnswerHeadBytes];
  if (length < sizeof(head)) {
    *well_formed = false;
    return LinkIo::kOk;
  }
  io = ReadAll(fd, head, sizeof(head), done_by);
  if (io != LinkIo::kOk) return io;
  AnswerParts parts;
  if (!DecodeAnswerHead(std::string_view(head, sizeof(head)), length, result, counts, &parts)) {
    *well_formed = false;
    return LinkIo::kOk;
  }
  // The envelope goes straight into the text the HTTP answer sends.
  result->text.clear();
  io = ReadText(fd, parts.envelope, done_by, &result->text);
  if (io != LinkIo::kOk) {
    result->text.clear();
    return io;
  }
  result->message.resize(parts.message);
  return ReadAll(fd, result->message.data(), parts.message, done_by);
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

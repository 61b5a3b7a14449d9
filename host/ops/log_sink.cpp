// A non-blocking pipe in front of standard error, drained by one thread.
#include "host/ops/log_sink.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>

namespace webapi_host {

namespace {

constexpr size_t kChunk = 4096;  // at most PIPE_BUF per write to stderr
// After lines came in, the thread lets more gather this long before it reads
// again, so that a busy server costs it a wake-up per batch, not per line
// (the pipe holds far more than a busy server writes in this time).
constexpr int kGatherMs = 2;

unsigned long CountLines(const char* data, size_t size) {
  unsigned long n = static_cast<unsigned long>(std::count(data, data + size, '\n'));
  return n == 0 ? 1 : n;
}

// A whole decimal number up to `sep` (or the end when sep is 0); *text moves
// past it and its separator. Two numbers of a short variable need no parser
// library.
bool ReadNumber(const char** text, char sep, unsigned long long* out) {
  const char* p = *text;
  if (*p < '0' || *p > '9') return false;
  errno = 0;
  char* end = nullptr;
  *out = strtoull(p, &end, 10);
  if (errno != 0 || *end != sep) return false;
  *text = sep == 0 ? end : end + 1;
  return true;
}

}  // namespace

bool IsJournalStream(int fd, const char* journal_stream) {
  if (journal_stream == nullptr) return false;
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  if (!ReadNumber(&journal_stream, ':', &dev) || !ReadNumber(&journal_stream, 0, &ino)) {
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

int SystemLogOptions() {
  return LOG_PID | (IsJournalStream(2, getenv("JOURNAL_STREAM")) ? 0 : LOG_PERROR);
}

LogSink::~LogSink() { Stop(std::chrono::milliseconds(0)); }

bool LogSink::Start() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end_.Reset(fds[0]);
  vorn_support::UniqueFd write_end(fds[1]);
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  wake_read_.Reset(fds[0]);
  wake_write_.Reset(fds[1]);
  stderr_.Reset(fcntl(2, F_DUPFD_CLOEXEC, 3));
  if (!stderr_) return false;
  // The write end is the pipe's own open file, so making it non-blocking
  // changes nothing for whoever shares the real standard error.
  if (fcntl(write_end.get(), F_SETFL, O_NONBLOCK) != 0 || dup2(write_end.get(), 2) < 0) {
    return false;
  }
  running_.store(true);
  thread_ = std::thread([this] { Run(); });
  return true;
}

bool LogSink::Write(const std::string& line) {
  std::string text = "webapi-host: " + line + "\n";
  ssize_t n = write(2, text.data(), text.size());
  if (n >= 0 && static_cast<size_t>(n) == text.size()) return true;
  ++dropped_;
  return false;
}

LogSink::Taken LogSink::WriteAudit(const std::string& line, bool record,
                                   std::chrono::milliseconds wait) {
  std::string text = "webapi-host: " + line + "\n";
  if (!running_.load()) {
    // No thread: straight to standard error, as every line goes then.
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = write(2, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (record) ++(done == text.size() ? audit_written_ : audit_lost_);
    return kTaken;
  }
  {
    std::unique_lock<std::mutex> lock(lane_mu_);
    if (!lane_room_.wait_for(lock, wait,
                             [this] { return lane_closed_ || lane_.size() < kMaxAuditLane; })) {
      return kFull;
    }
    if (lane_closed_) return kStopped;
    lane_.push_back({std::move(text), record});
  }
  if (write(wake_write_.get(), "x", 1) < 0) {
    // a wake-up is pending already (the pipe is full), or the thread polls anyway
  }
  return kTaken;
}

bool LogSink::HasAudit() {
  std::lock_guard<std::mutex> lock(lane_mu_);
  return !lane_.empty();
}

// What the thread holds between its rounds.
struct LogSink::Output {
  std::string buffered;  // the pipe's bytes, from the first not yet written
  size_t sent = 0;       // of `buffered`, written
  bool skip = false;     // drop what comes up to the next newline: the rest of a dropped line
  bool pipe_open = true;
  bool broken = false;  // standard error failed: everything is lost from here on
  LaneLine audit;       // the lane's line being written
  bool audit_busy = false;
  size_t audit_sent = 0;

  // Whether what was written of `buffered` ends with a whole line.
  bool AtLineEnd() const {
    return sent == 0 || buffered[sent - 1] == '\n' || (!pipe_open && sent == buffered.size());
  }
  // The end of the last whole line of `buffered` (all of it once the pipe
  // has ended): only whole lines are written, so that an audit line can
  // always come between two.
  size_t WholeEnd() const {
    if (!pipe_open) return buffered.size();
    size_t nl = buffered.rfind('\n');
    return nl == std::string::npos || nl < sent ? sent : nl + 1;
  }
  bool HasBytes() const { return WholeEnd() > sent; }
};

bool LogSink::ReadPipe(Output* out) {
  char chunk[64 * 1024];
  ssize_t n = read(read_end_.get(), chunk, sizeof chunk);
  if (n == 0) return false;
  if (n < 0) return true;
  const char* data = chunk;
  size_t size = static_cast<size_t>(n);
  if (out->skip) {
    const char* nl = static_cast<const char*>(memchr(data, '\n', size));
    if (nl == nullptr) return true;
    out->skip = false;
    size -= static_cast<size_t>(nl + 1 - data);
    data = nl + 1;
    if (size == 0) return true;
  }
  if (!out->broken && out->buffered.size() - out->sent + size <= kMaxBuffered) {
    out->buffered.append(data, size);
    return true;
  }
  // Dropped whole, with the unfinished line it would have ended, and the
  // rest of its own last line when that comes.
  out->buffered.resize(std::max(out->sent, out->WholeEnd()));
  dropped_ += CountLines(data, size);
  out->skip = data[size - 1] != '\n';
  return true;
}

void LogSink::WriteSome(Output* out) {
  if (!out->audit_busy && out->AtLineEnd()) {
    std::lock_guard<std::mutex> lock(lane_mu_);
    if (!lane_.empty()) {
      out->audit = std::move(lane_.front());
      lane_.pop_front();
      out->audit_busy = true;
      out->audit_sent = 0;
      lane_room_.notify_all();
    }
  }
  if (out->audit_busy) {
    const std::string& text = out->audit.text;
    ssize_t n = write(stderr_.get(), text.data() + out->audit_sent, text.size() - out->audit_sent);
    if (n > 0) out->audit_sent += static_cast<size_t>(n);
    if (out->audit_sent == text.size()) {
      if (out->audit.record) ++audit_written_;
      out->audit_busy = false;
    }
    return;
  }
  size_t end = out->WholeEnd();
  // An audit line waits: only up to the end of the line under way.
  if (HasAudit()) {
    size_t nl = out->buffered.find('\n', out->sent);
    if (nl != std::string::npos && nl < end) end = nl + 1;
  }
  const size_t size = std::min(kChunk, end - out->sent);
  if (size == 0) return;
  ssize_t n = write(stderr_.get(), out->buffered.data() + out->sent, size);
  if (n > 0) out->sent += static_cast<size_t>(n);
  // What was written goes, at a line's end (AtLineEnd reads the byte before).
  if (out->sent > 0 && out->AtLineEnd() &&
      (out->sent == out->buffered.size() || out->sent >= kMaxBuffered / 4)) {
    out->buffered.erase(0, out->sent);
    out->sent = 0;
  }
}

void LogSink::LoseEverything(Output* out) {
  const size_t end = out->buffered.size();
  if (end > out->sent) {
    dropped_ += CountLines(out->buffered.data() + out->sent, end - out->sent);
    out->skip = out->buffered.back() != '\n';
  }
  out->buffered.clear();
  out->sent = 0;
  if (out->audit_busy && out->audit.record) ++audit_lost_;
  out->audit_busy = false;
  std::lock_guard<std::mutex> lock(lane_mu_);
  for (const LaneLine& line : lane_) {
    if (line.record) ++audit_lost_;
  }
  lane_.clear();
  lane_room_.notify_all();
}

void LogSink::Run() {
  Output out;
  unsigned long reported = 0;
  for (;;) {
    const bool stopping = stopping_.load();
    const bool pending = out.HasBytes() || out.audit_busy || HasAudit();
    if (stopping && (std::chrono::steady_clock::now() >= deadline_ ||
                     ((!pending || out.broken) && !out.pipe_open))) {
      break;
    }
    unsigned long dropped = dropped_.load();
    if (dropped > reported && out.buffered.size() - out.sent < kMaxBuffered / 2) {
      // In the lane: at the next line's end, whatever waits in the pipe.
      std::lock_guard<std::mutex> lock(lane_mu_);
      lane_.push_back({"webapi-host: " + std::to_string(dropped) + " log lines dropped\n", false});
      reported = dropped;
    }
    const bool can_write = !out.broken && (out.HasBytes() || out.audit_busy || HasAudit());
    pollfd p[3] = {
        {read_end_.get(), static_cast<short>(out.pipe_open ? POLLIN : 0), 0},
        {wake_read_.get(), POLLIN, 0},
        {out.broken ? -1 : stderr_.get(), static_cast<short>(can_write ? POLLOUT : 0), 0}};
    int wait_ms = stopping ? 20 : 1000;
    if (poll(p, 3, wait_ms) < 0 && errno != EINTR) break;
    if (p[1].revents & POLLIN) {
      char drain[64];
      while (read(wake_read_.get(), drain, sizeof drain) > 0) {
      }
    }
    bool came_in = false;
    if (p[0].revents & (POLLIN | POLLHUP)) {
      came_in = true;
      if (!ReadPipe(&out)) out.pipe_open = false;
    } else if (stopping && out.pipe_open) {
      out.pipe_open = false;  // nothing more came in; what is buffered is flushed
    }
    if (p[2].revents & (POLLERR | POLLHUP)) {
      out.broken = true;
    } else if (p[2].revents & POLLOUT) {
      WriteSome(&out);
    }
    if (out.broken) LoseEverything(&out);
    if (came_in && !stopping_.load()) {
      pollfd wake = {wake_read_.get(), POLLIN, 0};  // Stop cuts the wait short
      poll(&wake, 1, kGatherMs);
    }
  }
  // What the stop leaves unwritten of the lane is lost; nothing more is taken.
  std::lock_guard<std::mutex> lock(lane_mu_);
  if (out.audit_busy && out.audit.record) ++audit_lost_;
  for (const LaneLine& line : lane_) {
    if (line.record) ++audit_lost_;
  }
  lane_.clear();
  lane_closed_ = true;
  lane_room_.notify_all();
}

void LogSink::Stop(std::chrono::milliseconds grace) {
  if (!thread_.joinable()) return;
  deadline_ = std::chrono::steady_clock::now() + grace;
  stopping_.store(true);
  if (write(wake_write_.get(), "x", 1) < 0) {
    // the thread polls with a timeout anyway
  }
  thread_.join();
}

}  // namespace webapi_host

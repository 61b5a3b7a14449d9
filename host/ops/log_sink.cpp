// A non-blocking pipe in front of standard error, drained by one thread.
#include "host/ops/log_sink.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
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

void LogSink::Run() {
  std::string buffered;
  size_t sent = 0;  // bytes of `buffered` written
  unsigned long reported = 0;
  bool pipe_open = true;
  char chunk[64 * 1024];
  for (;;) {
    const bool stopping = stopping_.load();
    if (stopping && (std::chrono::steady_clock::now() >= deadline_ ||
                     (sent == buffered.size() && !pipe_open))) {
      break;
    }
    unsigned long dropped = dropped_.load();
    if (dropped > reported && buffered.size() - sent < kMaxBuffered / 2) {
      buffered += "webapi-host: " + std::to_string(dropped) + " log lines dropped\n";
      reported = dropped;
    }
    bool came_in = false;
    pollfd p[3] = {{read_end_.get(), static_cast<short>(pipe_open ? POLLIN : 0), 0},
                   {wake_read_.get(), POLLIN, 0},
                   {stderr_.get(), static_cast<short>(sent < buffered.size() ? POLLOUT : 0), 0}};
    int wait_ms = stopping ? 20 : 1000;
    if (poll(p, 3, wait_ms) < 0 && errno != EINTR) break;
    if (p[1].revents & POLLIN) {
      char drain[64];
      while (read(wake_read_.get(), drain, sizeof drain) > 0) {
      }
    }
    if (p[0].revents & (POLLIN | POLLHUP)) {
      ssize_t n = read(read_end_.get(), chunk, sizeof chunk);
      if (n > 0) {
        came_in = true;
        if (buffered.size() - sent + static_cast<size_t>(n) > kMaxBuffered) {
          dropped_ += CountLines(chunk, static_cast<size_t>(n));
        } else {
          buffered.append(chunk, static_cast<size_t>(n));
        }
      } else if (n == 0) {
        pipe_open = false;
      }
    } else if (stopping && pipe_open) {
      pipe_open = false;  // nothing more came in; what is buffered is flushed
    }
    if (p[2].revents & POLLOUT) {
      size_t size = std::min(kChunk, buffered.size() - sent);
      ssize_t n = write(stderr_.get(), buffered.data() + sent, size);
      if (n > 0) sent += static_cast<size_t>(n);
      if (sent == buffered.size()) {
        buffered.clear();
        sent = 0;
      }
    } else if (p[2].revents & (POLLERR | POLLHUP)) {
      dropped_ += CountLines(buffered.data() + sent, buffered.size() - sent);
      buffered.clear();
      sent = 0;
    }
    if (came_in && !stopping_.load()) {
      pollfd wake = {wake_read_.get(), POLLIN, 0};  // Stop cuts the wait short
      poll(&wake, 1, kGatherMs);
    }
  }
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

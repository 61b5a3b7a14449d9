// The path of log lines to standard error that never blocks a request.
//
// Start points file descriptor 2 at a pipe of its own whose write end is
// non-blocking, so both the host's lines (Write) and the modules' syslog
// lines (openlog with LOG_PERROR writes them to descriptor 2, see
// SystemLogOptions) go there without waiting. One thread moves the pipe's bytes into a bounded
// buffer (kMaxBuffered) and from it to the real standard error when that can take them; once lines
// came in, it lets more gather for a couple of milliseconds, so that a busy server wakes it per
// batch, not per line. A line that finds the pipe or the buffer full is dropped and counted; once
// lines were dropped, a line "N log lines dropped" follows as soon as there
// is room, and Stop reports the total again.
//
// Stop flushes what it can within `grace` and ends the thread; descriptor
// 2 stays on the pipe (it is drained no more) so that a late line can
// never block either.
//
// Thread-safety: Write and Dropped from any thread; Start and Stop once,
// from the main thread.
#ifndef VORN_HOST_LOG_SINK_H_
#define VORN_HOST_LOG_SINK_H_

#include <stddef.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/unique_fd.h"

namespace webapi_host {

// The options for openlog: LOG_PID, and LOG_PERROR (a copy of every syslog
// line on standard error) unless standard error is the journal, which gets
// the system log already: a copy would put each line in it twice, the copy
// without its priority. Call it before Start.
int SystemLogOptions();

// True when `fd` is the stream that `journal_stream` names: systemd sets
// JOURNAL_STREAM to "DEVICE:INODE" (decimal) of the standard output or error
// it connects to the journal; a child whose stream was redirected elsewhere
// inherits the variable, so the descriptor is compared, not the variable's
// presence. False for a null, malformed or other stream.
bool IsJournalStream(int fd, const char* journal_stream);

class LogSink {
 public:
  static constexpr size_t kMaxBuffered = 256 * 1024;

  LogSink() = default;
  ~LogSink();
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  // False when the pipe cannot be made (standard error stays as it was).
  bool Start();
  // Writes one line (a newline is added); never blocks. False when the
  // line was dropped (and counted).
  bool Write(const std::string& line);
  unsigned long Dropped() const { return dropped_.load(); }
  void Stop(std::chrono::milliseconds grace);

 private:
  void Run();

  vorn_support::UniqueFd stderr_;     // the real standard error
  vorn_support::UniqueFd read_end_;   // of the pipe
  vorn_support::UniqueFd wake_read_;  // Stop wakes the thread through this
  vorn_support::UniqueFd wake_write_;
  std::atomic<unsigned long> dropped_{0};
  std::atomic<bool> stopping_{false};
  std::chrono::steady_clock::time_point deadline_;
  std::thread thread_;
};

}  // namespace webapi_host

#endif  // VORN_HOST_LOG_SINK_H_

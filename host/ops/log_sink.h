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
// Audit lines (WriteAudit) have a lane of their own beside the pipe, of
// kMaxAuditLane lines, that no other line can fill: the thread writes them
// before anything of the pipe, between two whole lines (so no line is
// ever cut by another). A lane that is full makes its writer (the audit
// trail's own thread, never a request) wait. An audit line counts as
// written only once standard error took all of it, and as lost when
// standard error failed or the stop came first (AuditWritten, AuditLost);
// neither is in Dropped.
//
// Stop flushes what it can within `grace` and ends the thread; descriptor
// 2 stays on the pipe (it is drained no more) so that a late line can
// never block either.
//
// Thread-safety: Write, WriteAudit and the counters from any thread; Start
// and Stop once, from the main thread.
#ifndef VORN_HOST_LOG_SINK_H_
#define VORN_HOST_LOG_SINK_H_

#include <stddef.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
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
  static constexpr size_t kMaxAuditLane = 64;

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

  // Puts one line in the audit lane (a newline is added), waiting at most
  // `wait` for room. `record`: an audit record, counted; else a note of the
  // trail's (not counted). Before Start (or when it failed) the line is
  // written to standard error at once, blocking. kFull: no room in time;
  // kStopped: the sink has stopped, the line is not taken (neither counts it).
  enum Taken { kTaken, kFull, kStopped };
  Taken WriteAudit(const std::string& line, bool record, std::chrono::milliseconds wait);
  uint64_t AuditWritten() const { return audit_written_.load(); }
  uint64_t AuditLost() const { return audit_lost_.load(); }

  void Stop(std::chrono::milliseconds grace);

 private:
  struct LaneLine {
    std::string text;
    bool record = false;
  };
  // The thread's state: the pipe's bytes taken, and the audit line being written.
  struct Output;

  void Run();
  // Reads what the pipe holds into `out`; false at its end.
  bool ReadPipe(Output* out);
  // Writes the next piece to standard error: the audit line under way, else
  // (between two lines) the lane's next one, else the pipe's bytes.
  void WriteSome(Output* out);
  void LoseEverything(Output* out);
  bool HasAudit();

  vorn_support::UniqueFd stderr_;     // the real standard error
  vorn_support::UniqueFd read_end_;   // of the pipe
  vorn_support::UniqueFd wake_read_;  // Stop and WriteAudit wake the thread through this
  vorn_support::UniqueFd wake_write_;
  std::atomic<unsigned long> dropped_{0};
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  std::chrono::steady_clock::time_point deadline_;
  std::mutex lane_mu_;
  std::condition_variable lane_room_;  // with lane_mu_: a line left the lane, or the stop
  std::deque<LaneLine> lane_;          // under lane_mu_
  bool lane_closed_ = false;           // under lane_mu_
  std::atomic<uint64_t> audit_written_{0};
  std::atomic<uint64_t> audit_lost_{0};
  std::thread thread_;
};

}  // namespace webapi_host

#endif  // VORN_HOST_LOG_SINK_H_

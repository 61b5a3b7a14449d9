// The audit trail of unpairings: one line for every `delete` call that
// reached a module, and for every one refused to the read-only token,
// written once its answer is known.
//
// A line has the form kAuditLineForm (below; the format is stable, and
// the manual page is made from it, and docs/operating.md is checked
// against it), where OUTCOME is success, error:N (the module's code),
// refused:read-only or failed. The fields that a client cannot choose come
// first; then `id_type` and `id` as received: a string in double quotes,
// an array in brackets with its elements separated by commas, another JSON
// value as its JSON text, "-" when absent. Within them every byte that could forge
// a line or break the format is escaped (AuditEscape): \" \\ \n \r \t,
// \xHH for every other control byte, DEL and every byte that is not part
// of well-formed UTF-8 (and for the C1 controls' two bytes); well-formed
// UTF-8 stays as it is. An ID longer than kMaxAuditIdBytes is cut there
// and marked `...(+N bytes)`. A delete naming many IDs is written as
// several lines (`part=1/3`...), each at most about kMaxAuditLineBytes.
//
// Where the lines go: to the systemd journal at notice priority with
// structured fields (WEBAPI_AUDIT_PEER, _TOKEN, _API, _STATUS, _OUTCOME, _PART,
// _ID_TYPE, _ID and MESSAGE_ID kAuditMessageId) when standard error is the
// journal's; otherwise to the host's log (standard error, log_sink.h), in
// the log's audit lane, which no other line can fill. A line the journal
// refuses goes to the log instead. Record never blocks: it queues the
// lines for the trail's own thread (which waits for the lane when it is
// full); when kMaxQueued lines wait, more are dropped, counted, and a line
// "N audit lines dropped" follows once there is room. Every outcome is
// counted for /metrics (see the counters below for what each means).
// Every record is also kept in a ring of recent unpairings (recent_unpairings.h)
// for GET /audit. A ring-only trail (RingOnly) keeps the ring and writes no
// lines: the network side of a split host, where the registry process
// writes them, and whose counters it mirrors.
//
// Thread-safety: Record and the counters from any thread; Start and Stop
// once, from the main thread.
#ifndef VORN_HOST_AUDIT_H_
#define VORN_HOST_AUDIT_H_

#include <json/json.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/auth/token.h"
#include "host/core/server_limits.h"
#include "host/ops/recent_unpairings.h"

namespace webapi_host {

class LogSink;

constexpr char kAuditMessageId[] = "59f3f6ba9b284f51a61bfe2287ca6774";
// The form of a line, as the documents print it.
constexpr char kAuditLineForm[] =
    "audit delete peer=ADDR token=full|read-only api=API/VERSION status=HTTP outcome=OUTCOME "
    "part=K/N id_type=VALUE id=VALUE";

// What one audited call was and how it ended.
struct AuditRecord {
  std::string peer;
  Access access = Access::kNone;
  std::string api;                       // "API/VERSION", printable (ForLog)
  int status = 200;                      // the HTTP answer's
  std::string outcome;                   // one word, as above
  const Json::Value* id = nullptr;       // the call's parameters as received;
  const Json::Value* id_type = nullptr;  // nullptr: absent
};

// `bytes` with every unsafe byte escaped (see above), without quotes.
std::string AuditEscape(std::string_view bytes);

// One audit line of a record, split into parts as above.
struct AuditLine {
  std::string text;  // without "audit " and without a newline
  std::string peer;  // the fields of the text, escaped as there
  std::string token;
  std::string api;
  std::string status;
  std::string outcome;
  std::string part;  // "K/N"
  std::string id_type;
  std::string id;
};
std::vector<AuditLine> AuditLines(const AuditRecord& record);

class AuditTrail {
 public:
  static constexpr size_t kMaxQueued = kMaxAuditQueuedLines;

  // `journal`: write to the journal (else to `log`).
  AuditTrail(LogSink* log, bool journal) : log_(log), journal_(journal), lines_(true) {}
  // A trail that writes no lines, only keeps the ring: the network side of
  // a split host, whose registry process writes them; its counters are the
  // registry process's, as Mirror last set them.
  static std::unique_ptr<AuditTrail> RingOnly();
  ~AuditTrail() { Stop(std::chrono::milliseconds(0)); }
  AuditTrail(const AuditTrail&) = delete;
  AuditTrail& operator=(const AuditTrail&) = delete;

  void Start();
  // Writes what is queued, `grace` at most, and ends the thread; what is
  // still queued then is counted as dropped.
  void Stop(std::chrono::milliseconds grace);

  void Record(const AuditRecord& record);
  // A ring-only trail's counters, as the registry process last told them.
  void Mirror(uint64_t journal_lines, uint64_t log_lines, uint64_t journal_failures,
              uint64_t dropped);

  // journal_lines: lines the journal's socket accepted. That is all the
  // host can know: journald may still drop a line under its rate limit for
  // the unit (which the package's audit unit turns off), and the host is
  // not told. log_lines: lines (the journal's fallback, or the log path
  // itself) that standard error took whole (LogSink::AuditWritten).
  // dropped: lines lost on the way, whoever lost them: the queue was full,
  // the stop came first, or standard error failed (LogSink::AuditLost).
  // A line still on its way counts in none of them yet.
  uint64_t journal_lines() const { return journal_lines_.load(); }
  uint64_t log_lines() const;
  uint64_t journal_failures() const { return journal_failures_.load(); }
  uint64_t dropped() const;

  const RecentUnpairings& recent() const { return recent_; }

  // True when standard error is the journal's stream (JOURNAL_STREAM names
  // its device and inode): then the journal is where the lines go.
  static bool StderrIsJournal();

 private:
  void Run();
  void Write(const AuditLine& line);
  void WriteNote(const std::string& text);
  // The stop was asked for and its grace time is over.
  bool OutOfTime();

  AuditTrail() : log_(nullptr), journal_(false), lines_(false) {}

  LogSink* const log_;
  const bool journal_;
  const bool lines_;  // false: ring only
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<AuditLine> queue_;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point deadline_;
  std::thread thread_;
  std::atomic<uint64_t> journal_lines_{0};
  std::atomic<uint64_t> mirrored_log_lines_{0};  // ring only: the registry process's
  std::atomic<uint64_t> journal_failures_{0};
  std::atomic<uint64_t> dropped_{0};
  RecentUnpairings recent_;
};

}  // namespace webapi_host

#endif  // VORN_HOST_AUDIT_H_

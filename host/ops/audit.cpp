// Audit lines: escaping, formatting, and the thread that writes them.
#include "host/ops/audit.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
// No CODE_FILE= of the build's source path in the entries (or the binary).
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#include "host/core/json_text.h"
#include "host/ops/log_sink.h"

namespace webapi_host {

namespace {

constexpr char kJournalSocket[] = "/run/systemd/journal/socket";
// How long the trail's thread waits for room in the log's audit lane at a
// time before it looks whether its stop's time is over.
constexpr auto kLaneWait = std::chrono::milliseconds(100);

void AppendHex(unsigned char c, std::string* out) {
  static const char kHex[] = "0123456789abcdef";
  *out += "\\x";
  *out += kHex[c >> 4];
  *out += kHex[c & 0xf];
}

// The length of the well-formed UTF-8 sequence of two or more bytes at
// `at`, or 0 (Unicode's table of well-formed byte sequences: no overlong
// forms, no surrogates, nothing above U+10FFFF).
size_t Utf8Sequence(std::string_view s, size_t at) {
  auto byte = [&](size_t i) -> unsigned { return static_cast<unsigned char>(s[at + i]); };
  const unsigned b0 = byte(0);
  size_t n = b0 >= 0xc2 && b0 <= 0xdf   ? 2
             : b0 >= 0xe0 && b0 <= 0xef ? 3
             : b0 >= 0xf0 && b0 <= 0xf4 ? 4
                                        : 0;
  if (n == 0 || at + n > s.size()) return 0;
  unsigned lo = 0x80;
  unsigned hi = 0xbf;
  if (b0 == 0xe0) lo = 0xa0;
  if (b0 == 0xed) hi = 0x9f;
  if (b0 == 0xf0) lo = 0x90;
  if (b0 == 0xf4) hi = 0x8f;
  if (byte(1) < lo || byte(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  return n;
}

// A value as the audit line shows it: a string quoted, another value as
// its JSON text, both escaped and cut at kMaxAuditIdBytes.
std::string Shown(const Json::Value& value) {
  const bool is_string = value.isString();
  std::string text = is_string ? value.asString() : WriteJsonLine(value);
  std::string cut;
  if (text.size() > kMaxAuditIdBytes) {
    cut = "...(+" + std::to_string(text.size() - kMaxAuditIdBytes) + " bytes)";
    text.resize(kMaxAuditIdBytes);
  }
  std::string out = is_string ? "\"" + AuditEscape(text) + "\"" : AuditEscape(text);
  return out + cut;
}

std::string ShownOrAbsent(const Json::Value* value) {
  return value == nullptr || value->isNull() ? "-" : Shown(*value);
}

}  // namespace

std::string AuditEscape(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 8);
  for (size_t i = 0; i < bytes.size();) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x80) {
      size_t n = Utf8Sequence(bytes, i);
      // C1 controls (U+0080 to U+009F) are well formed but no safer than
      // the ASCII ones.
      if (n == 0 || (c == 0xc2 && static_cast<unsigned char>(bytes[i + 1]) < 0xa0)) {
        AppendHex(c, &out);
        ++i;
        if (n == 2) {
          AppendHex(static_cast<unsigned char>(bytes[i]), &out);
          ++i;
        }
      } else {
        out.append(bytes.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          AppendHex(c, &out);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out;
}

std::vector<AuditLine> AuditLines(const AuditRecord& record) {
  const std::string peer = AuditEscape(record.peer);
  const std::string api = AuditEscape(record.api);
  const std::string head = "delete peer=" + peer + " token=" + AccessName(record.access) +
                           " api=" + api + " status=" + std::to_string(record.status) +
                           " outcome=" + record.outcome;
  const std::string id_type = ShownOrAbsent(record.id_type);
  // The IDs, in the pieces that go to one line each.
  std::vector<std::string> pieces;
  if (record.id != nullptr && record.id->isArray()) {
    std::string piece = "[";
    const size_t room = kMaxAuditLineBytes > head.size() + id_type.size()
                            ? kMaxAuditLineBytes - head.size() - id_type.size()
                            : 0;
    for (const Json::Value& element : *record.id) {
      std::string shown = Shown(element);
      if (piece.size() > 1 && piece.size() + shown.size() + 1 > room) {
        pieces.push_back(piece + "]");
        piece = "[";
      }
      if (piece.size() > 1) piece += ',';
      piece += shown;
    }
    pieces.push_back(piece + "]");
  } else {
    pieces.push_back(ShownOrAbsent(record.id));
  }
  std::vector<AuditLine> lines;
  for (size_t i = 0; i < pieces.size(); ++i) {
    AuditLine line;
    line.peer = peer;
    line.token = AccessName(record.access);
    line.api = api;
    line.status = std::to_string(record.status);
    line.outcome = record.outcome;
    line.part = std::to_string(i + 1) + "/" + std::to_string(pieces.size());
    line.id_type = id_type;
    line.id = std::move(pieces[i]);
    line.text = head + " part=" + line.part + " id_type=" + id_type + " id=" + line.id;
    lines.push_back(std::move(line));
  }
  return lines;
}

bool AuditTrail::StderrIsJournal() { return IsJournalStream(2, getenv("JOURNAL_STREAM")); }

void AuditTrail::Start() {
  if (!lines_) return;
  thread_ = std::thread([this] { Run(); });
}

void AuditTrail::Stop(std::chrono::milliseconds grace) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!thread_.joinable() || stopping_) return;
    stopping_ = true;
    deadline_ = std::chrono::steady_clock::now() + grace;
  }
  cv_.notify_all();
  thread_.join();
}

std::unique_ptr<AuditTrail> AuditTrail::RingOnly() {
  return std::unique_ptr<AuditTrail>(new AuditTrail());
}

void AuditTrail::Mirror(uint64_t journal_lines, uint64_t log_lines, uint64_t journal_failures,
                        uint64_t dropped) {
  if (lines_) return;
  journal_lines_.store(journal_lines);
  mirrored_log_lines_.store(log_lines);
  journal_failures_.store(journal_failures);
  dropped_.store(dropped);
}

void AuditTrail::Record(const AuditRecord& record) {
  recent_.Add(record);
  if (!lines_) return;
  std::vector<AuditLine> lines = AuditLines(record);
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (AuditLine& line : lines) {
      if (queue_.size() >= kMaxQueued || stopping_) {
        ++dropped_;
        continue;
      }
      queue_.push_back(std::move(line));
    }
  }
  cv_.notify_one();
}

void AuditTrail::Run() {
  uint64_t reported = 0;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_ && (queue_.empty() || std::chrono::steady_clock::now() >= deadline_)) {
      dropped_ += queue_.size();
      queue_.clear();
      lock.unlock();
      if (dropped() > reported) {
        WriteNote(std::to_string(dropped() - reported) + " audit lines dropped");
      }
      return;
    }
    AuditLine line = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    Write(line);
    const uint64_t now_dropped = dropped();
    if (now_dropped > reported) {
      WriteNote(std::to_string(now_dropped - reported) + " audit lines dropped");
      reported = now_dropped;
    }
    lock.lock();
  }
}

void AuditTrail::Write(const AuditLine& line) {
  if (journal_) {
    const std::string fields[] = {
        "MESSAGE=audit " + line.text,
        "PRIORITY=" + std::to_string(LOG_NOTICE),
        "MESSAGE_ID=" + std::string(kAuditMessageId),
        "SYSLOG_IDENTIFIER=webapi-host",
        "WEBAPI_AUDIT_PART=" + line.part,
        "WEBAPI_AUDIT_ID_TYPE=" + line.id_type,
        "WEBAPI_AUDIT_ID=" + line.id,
    };
    std::vector<std::string> all(std::begin(fields), std::end(fields));
    all.push_back("WEBAPI_AUDIT_PEER=" + line.peer);
    all.push_back("WEBAPI_AUDIT_TOKEN=" + line.token);
    all.push_back("WEBAPI_AUDIT_API=" + line.api);
    all.push_back("WEBAPI_AUDIT_STATUS=" + line.status);
    all.push_back("WEBAPI_AUDIT_OUTCOME=" + line.outcome);
    std::vector<iovec> iov;
    for (std::string& f : all) iov.push_back({f.data(), f.size()});
    // libsystemd reports success when the journal's socket is missing (the
    // journal is not running): that is a failure here.
    struct stat st;
    if (stat(kJournalSocket, &st) == 0 &&
        sd_journal_sendv(iov.data(), static_cast<int>(iov.size())) >= 0) {
      ++journal_lines_;
      return;
    }
    ++journal_failures_;
  }
  // The log sink counts it as written once standard error took it whole
  // (or as lost); here it is dropped only when the sink never takes it.
  if (log_ == nullptr) {
    ++dropped_;
    return;
  }
  for (;;) {
    const LogSink::Taken taken = log_->WriteAudit("audit " + line.text, true, kLaneWait);
    if (taken == LogSink::kTaken) return;
    if (taken == LogSink::kStopped || OutOfTime()) break;
  }
  ++dropped_;
}

bool AuditTrail::OutOfTime() {
  std::lock_guard<std::mutex> lock(mu_);
  return stopping_ && std::chrono::steady_clock::now() >= deadline_;
}

uint64_t AuditTrail::log_lines() const {
  if (!lines_) return mirrored_log_lines_.load();
  return log_ == nullptr ? 0 : log_->AuditWritten();
}

uint64_t AuditTrail::dropped() const {
  return dropped_.load() + (log_ == nullptr ? 0 : log_->AuditLost());
}

void AuditTrail::WriteNote(const std::string& text) {
  if (journal_ && sd_journal_send("MESSAGE=audit %s", text.c_str(), "PRIORITY=%d", LOG_NOTICE,
                                  "SYSLOG_IDENTIFIER=webapi-host", nullptr) >= 0) {
    return;
  }
  if (log_ != nullptr) log_->WriteAudit("audit " + text, false, kLaneWait);
}

}  // namespace webapi_host

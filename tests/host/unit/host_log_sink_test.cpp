// Whether standard error is the journal, and so whether syslog lines are
// copied to it: a copy would put every module line in the journal twice.
// And the sink against a standard error that does not keep up or fails:
// audit lines get through a sink full of other lines, every line comes out
// whole or not at all, and each count says what became of the lines.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "host/ops/log_sink.h"
#include "support/unique_fd.h"

namespace {

std::string StreamId(int fd) {
  struct stat st;
  EXPECT_EQ(0, fstat(fd, &st));
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

TEST(IsJournalStream, ComparesTheDescriptorWithTheVariable) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  vorn_support::UniqueFd read_end(fds[0]);
  vorn_support::UniqueFd write_end(fds[1]);
  const std::string id = StreamId(write_end.get());
  struct stat st;
  ASSERT_EQ(0, fstat(write_end.get(), &st));
  const std::string other_inode = std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
                                  std::to_string(st.st_ino + 1);
  const std::string device_only = id.substr(0, id.find(':') + 1);
  const struct {
    const char* name;
    std::string value;
    bool journal;
  } cases[] = {
      {"the stream itself", id, true},       {"empty", "", false},
      {"another inode", other_inode, false}, {"device only", device_only, false},
      {"trailing text", id + "x", false},    {"signed", "-" + id, false},
      {"no separator", "12345", false},      {"too large", "99999999999999999999999:1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.journal, webapi_host::IsJournalStream(write_end.get(), c.value.c_str())) << c.name;
  }
  EXPECT_FALSE(webapi_host::IsJournalStream(write_end.get(), nullptr)) << "no variable";
  int other[2];
  ASSERT_EQ(0, pipe(other));
  vorn_support::UniqueFd other_read(other[0]);
  vorn_support::UniqueFd other_write(other[1]);
  EXPECT_FALSE(webapi_host::IsJournalStream(other_write.get(), id.c_str())) << "another pipe";
  EXPECT_FALSE(webapi_host::IsJournalStream(-1, id.c_str())) << "closed descriptor";
}

TEST(SystemLogOptions, CopiesToStandardErrorUnlessItIsTheJournal) {
  const char* saved = getenv("JOURNAL_STREAM");
  const std::string saved_value = saved == nullptr ? "" : saved;
  unsetenv("JOURNAL_STREAM");
  EXPECT_EQ(LOG_PID | LOG_PERROR, webapi_host::SystemLogOptions());
  setenv("JOURNAL_STREAM", StreamId(2).c_str(), 1);
  EXPECT_EQ(LOG_PID, webapi_host::SystemLogOptions());
  setenv("JOURNAL_STREAM", "1:1", 1);  // inherited by a process whose stderr went elsewhere
  EXPECT_EQ(LOG_PID | LOG_PERROR, webapi_host::SystemLogOptions());
  if (saved == nullptr) {
    unsetenv("JOURNAL_STREAM");
  } else {
    setenv("JOURNAL_STREAM", saved_value.c_str(), 1);
  }
}

// Descriptor 2 on `fd` while it lives (the sink takes descriptor 2 as the
// real standard error at Start), then back on what it was.
class StderrOn {
 public:
  explicit StderrOn(int fd) : saved_(dup(2)) { EXPECT_GE(dup2(fd, 2), 0); }
  ~StderrOn() { dup2(saved_.get(), 2); }

 private:
  vorn_support::UniqueFd saved_;
};

// A pipe for the sink's standard error, of `size` bytes, and what comes
// out of it once Drain runs.
struct StderrPipe {
  explicit StderrPipe(int size) {
    int fds[2];
    EXPECT_EQ(0, pipe(fds));
    read_end.Reset(fds[0]);
    write_end.Reset(fds[1]);
    EXPECT_GT(fcntl(write_end.get(), F_SETPIPE_SZ, size), 0);
  }
  // Reads until every write end is closed.
  void Drain() {
    reader = std::thread([this] {
      char buf[65536];
      ssize_t n;
      while ((n = read(read_end.get(), buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    });
  }
  std::vector<std::string> Lines() {
    reader.join();
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  vorn_support::UniqueFd read_end;
  vorn_support::UniqueFd write_end;
  std::thread reader;
  std::string out;
};

std::string AccessText(int i) {
  return "access GET 127.0.0.1 /webapi -> 200 success 0.1ms #" + std::to_string(i) +
         std::string(static_cast<size_t>(i % 7 * 9), 'x');
}

// A standard error of 4 KiB that nobody reads while far more lines than
// the sink holds come in, then is read: every audit line comes out whole
// and counts as written; the other lines come out whole or are dropped,
// and those out plus those counted as dropped are all that came in.
TEST(LogSinkTest, AuditLinesGetThroughASinkFullOfOtherLines) {
  const int kLines = 12000;  // about 1 MB: over the pipes and the buffer
  const int kAudit = 40;
  StderrPipe err(4096);
  auto sink = std::make_unique<webapi_host::LogSink>();
  std::set<std::string> access;
  std::set<std::string> audit;
  {
    StderrOn on(err.write_end.get());
    ASSERT_TRUE(sink->Start());
    for (int i = 0; i < kLines; ++i) {
      access.insert("webapi-host: " + AccessText(i));
      sink->Write(AccessText(i));
      if (i % (kLines / kAudit) == kLines / kAudit - 1) {
        const std::string line = "audit delete part=" + std::to_string(i) + " id=\"x\"";
        audit.insert("webapi-host: " + line);
        EXPECT_EQ(webapi_host::LogSink::kTaken,
                  sink->WriteAudit(line, true, std::chrono::milliseconds(0)));
      }
    }
    ASSERT_GT(sink->Dropped(), 0u) << "standard error kept up: nothing was tested";
    EXPECT_EQ(0u, sink->AuditLost());
    err.Drain();
    sink->Stop(std::chrono::seconds(5));
  }
  const unsigned long dropped = sink->Dropped();
  EXPECT_EQ(uint64_t(kAudit), sink->AuditWritten());
  EXPECT_EQ(0u, sink->AuditLost());
  sink.reset();  // its copy of the write end
  err.write_end.Reset();
  size_t access_out = 0;
  size_t audit_out = 0;
  for (const std::string& line : err.Lines()) {
    if (access.count(line) == 1) {
      ++access_out;
    } else if (audit.count(line) == 1) {
      ++audit_out;
    } else {
      EXPECT_TRUE(line.size() > 30 && line.compare(line.size() - 18, 18, " log lines dropped") == 0)
          << "a line cut or joined: " << line;
    }
  }
  EXPECT_EQ(size_t(kAudit), audit_out);
  EXPECT_EQ(size_t(kLines), access_out + dropped);
}

// A standard error whose reader is gone: every line is lost, and counted
// where it belongs (audit records as lost, the trail's notes nowhere, the
// rest as dropped); an audit line after the stop is not taken.
TEST(LogSinkTest, LinesLostToAFailedStandardErrorAreCounted) {
  signal(SIGPIPE, SIG_IGN);  // as the host does
  StderrPipe err(4096);
  err.read_end.Reset();
  auto sink = std::make_unique<webapi_host::LogSink>();
  {
    StderrOn on(err.write_end.get());
    ASSERT_TRUE(sink->Start());
    for (int i = 0; i < 300; ++i) {
      sink->Write(AccessText(i));
      if (i % 10 == 0) {
        EXPECT_EQ(webapi_host::LogSink::kTaken,
                  sink->WriteAudit("audit delete #" + std::to_string(i), i % 20 == 0,
                                   std::chrono::seconds(5)));
      }
    }
    sink->Stop(std::chrono::seconds(2));
  }
  EXPECT_EQ(0u, sink->AuditWritten());
  EXPECT_EQ(15u, sink->AuditLost());
  EXPECT_EQ(300u, sink->Dropped());
  EXPECT_EQ(webapi_host::LogSink::kStopped,
            sink->WriteAudit("audit late", true, std::chrono::milliseconds(0)));
  EXPECT_EQ(15u, sink->AuditLost()) << "a line not taken is the writer's to count";
}

}  // namespace

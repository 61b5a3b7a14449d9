// Whether standard error is the journal, and so whether syslog lines are
// copied to it: a copy would put every module line in the journal twice.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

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

}  // namespace

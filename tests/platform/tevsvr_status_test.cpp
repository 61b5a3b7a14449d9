// The synchronisation service stand-in: tev_svr_get_status on the status
// file's possible shapes, tev_svr_put_status, and the test hooks.
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "harness/harness.h"
#include "platform/tev_svr.h"
#include "platform/tev_svr_debug.h"

namespace {

using vorn_test::kStatusPath;

class TevSvrStatusTest : public vorn_test::IsolatedTest {
 protected:
  // Gets the status into a zero-filled record; the test owns the put.
  int Get(TEV_SVR_STATUS* status) {
    // A failed get attaches nothing, so without this the null checks and the later put would work
    // on indeterminate pointers.
    memset(status, 0, sizeof *status);
    return tev_svr_get_status(status);
  }
};

// One file text and the record expected from it. Null and an empty string are different results:
// an absent key gives null, a key with an empty value gives "".
struct StatusCase {
  const char* what;
  const char* file;  // nullptr: no status file
  const char* id;    // expected client_id, nullptr for NULL
  const char* name;  // expected client_name, nullptr for NULL
};

// Every row succeeds with 0: a missing file, section or key shows up as a null field and not as an
// error.
TEST_F(TevSvrStatusTest, ReportsWhatTheFileHolds) {
  const StatusCase cases[] = {
      {"no file", nullptr, nullptr, nullptr},
      {"both keys", "[Server]\n\tClientID=\"c-17\"\n\tClientName=\"Office desk\"\n", "c-17",
       "Office desk"},
      {"quotes inside a value", "[Server]\n\tClientID=\"a\"b\"\n", "a\"b", nullptr},
      {"only the id", "[Server]\n\tClientID=\"c-2\"\n", "c-2", nullptr},
      {"only the name", "[Server]\n\tClientName=\"Laptop\"\n", nullptr, "Laptop"},
      {"empty values are not absent", "[Server]\n\tClientID=\"\"\n\tClientName=\"\"\n", "", ""},
      {"neither key", "[Server]\n\tState=\"idle\"\n", nullptr, nullptr},
      {"no Server section", "[Other]\n\tClientID=\"x\"\n\tClientName=\"y\"\n", nullptr, nullptr},
      {"keys of another section do not count",
       "[Other]\n\tClientID=\"x\"\n[Server]\n\tClientName=\"n\"\n", nullptr, "n"},
      {"empty file", "", nullptr, nullptr},
      {"comments and blank lines", "# status\n\n[Server]\n; note\n\tClientID=\"z\"\n", "z",
       nullptr},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A row without a file needs the path absent, whatever ran before it.
    unlink(kStatusPath);
    if (c.file != nullptr) vorn_test::WriteFile(kStatusPath, c.file);

    TEV_SVR_STATUS status;
    ASSERT_EQ(0, Get(&status));
    EXPECT_EQ(nullptr, status.reserved1);
    EXPECT_EQ(nullptr, status.reserved2);
    if (c.id == nullptr) {
      EXPECT_EQ(nullptr, status.client_id);
    } else {
      ASSERT_NE(nullptr, status.client_id);
      EXPECT_STREQ(c.id, status.client_id);
    }
    if (c.name == nullptr) {
      EXPECT_EQ(nullptr, status.client_name);
    } else {
      ASSERT_NE(nullptr, status.client_name);
      EXPECT_STREQ(c.name, status.client_name);
    }
    // One live string for each attached field: 2 for "both keys", 1 for "only the id", 0 for "no
    // file". Empty values are allocated too, so that row also expects 2.
    EXPECT_EQ((c.id != nullptr) + (c.name != nullptr), TevSvrDebugLive());
    tev_svr_put_status(&status);
    EXPECT_EQ(nullptr, status.client_id);
    EXPECT_EQ(nullptr, status.client_name);
    EXPECT_EQ(0, TevSvrDebugLive());
  }
}

// Both records are held at once, so a get that handed out a shared buffer would change the first
// record when the second get runs.
TEST_F(TevSvrStatusTest, CopiesAreTheCallersNotTheFiles) {
  vorn_test::WriteFile(kStatusPath, "[Server]\n\tClientID=\"one\"\n\tClientName=\"First\"\n");
  TEV_SVR_STATUS first;
  ASSERT_EQ(0, Get(&first));
  vorn_test::WriteFile(kStatusPath, "[Server]\n\tClientID=\"two\"\n\tClientName=\"Second\"\n");
  TEV_SVR_STATUS second;
  ASSERT_EQ(0, Get(&second));
  ASSERT_NE(nullptr, first.client_id);
  ASSERT_NE(nullptr, second.client_id);
  EXPECT_STREQ("one", first.client_id);
  EXPECT_STREQ("First", first.client_name);
  EXPECT_STREQ("two", second.client_id);
  EXPECT_STREQ("Second", second.client_name);
  // On char pointers this compares addresses, not text: each record has its own allocation.
  EXPECT_NE(first.client_id, second.client_id);
  tev_svr_put_status(&first);
  tev_svr_put_status(&second);
}

// Unlike a missing or empty file, one that exists but cannot be read or parsed gives a negative
// result, and no field is attached even where a valid header came first.
TEST_F(TevSvrStatusTest, FileThatCannotBeReadOrParsedFails) {
  struct {
    const char* what;
    const char* text;
  } malformed[] = {
      {"line outside the format", "[Server]\nClientID=c-1\n"},
      {"value without quotes", "[Server]\n\tClientID=c-1\n"},
      {"unterminated header", "[Server\n\tClientID=\"c\"\n"},
  };
  for (const auto& m : malformed) {
    SCOPED_TRACE(m.what);
    vorn_test::WriteFile(kStatusPath, m.text);
    TEV_SVR_STATUS status;
    EXPECT_LT(Get(&status), 0);
    EXPECT_EQ(nullptr, status.client_id);
    EXPECT_EQ(nullptr, status.client_name);
    // A put after a failed get is allowed; it finds null fields and has nothing to free.
    tev_svr_put_status(&status);
  }

  // A directory where the file should be exists but cannot be read.
  unlink(kStatusPath);
  // mkdir would fail with EEXIST if the last malformed file were still in place, hence the unlink
  // before it.
  ASSERT_EQ(0, mkdir(kStatusPath, 0755));
  TEV_SVR_STATUS status;
  EXPECT_LT(Get(&status), 0);
  EXPECT_EQ(nullptr, status.client_id);
  EXPECT_EQ(nullptr, status.client_name);
  tev_svr_put_status(&status);
  EXPECT_EQ(0, TevSvrDebugLive());
}

TEST_F(TevSvrStatusTest, PutAcceptsAnAllZeroRecordAndARepeatedPut) {
  TEV_SVR_STATUS status;
  memset(&status, 0, sizeof status);
  tev_svr_put_status(&status);
  EXPECT_EQ(nullptr, status.client_id);
  EXPECT_EQ(nullptr, status.client_name);

  vorn_test::WriteFile(kStatusPath, "[Server]\n\tClientID=\"c\"\n\tClientName=\"n\"\n");
  ASSERT_EQ(0, Get(&status));
  tev_svr_put_status(&status);
  tev_svr_put_status(&status);  // the fields are null now: nothing to free twice
  EXPECT_EQ(0, TevSvrDebugLive());
  EXPECT_EQ(1, TevSvrDebugGetCalls());
  // Counts calls, not frees: the put of the zeroed record and the repeated put are included, which
  // makes three against one get.
  EXPECT_EQ(3, TevSvrDebugPutCalls());
}

TEST_F(TevSvrStatusTest, ArmedFaultFailsExactlyTheNthCall) {
  vorn_test::WriteFile(kStatusPath, "[Server]\n\tClientID=\"c\"\n");
  // Counting starts here: the first get succeeds, the second fails, and the fault is then spent,
  // so the third and fourth succeed.
  TevSvrFaultArm(2);
  int results[4];
  for (int& rc : results) {
    TEV_SVR_STATUS status;
    rc = Get(&status);
    if (rc < 0) {
      EXPECT_EQ(nullptr, status.client_id) << "a failed call attaches nothing";
    }
    tev_svr_put_status(&status);
  }
  EXPECT_EQ(0, results[0]);
  EXPECT_LT(results[1], 0);
  EXPECT_EQ(0, results[2]);
  EXPECT_EQ(0, results[3]);
  // The failed get counts as a call too.
  EXPECT_EQ(4, TevSvrDebugGetCalls());
  EXPECT_EQ(4, TevSvrDebugPutCalls());

  // Disarming, by nth <= 0 or by a reset, leaves every call succeeding.
  TevSvrFaultArm(1);
  TevSvrFaultArm(0);
  TEV_SVR_STATUS status;
  EXPECT_EQ(0, Get(&status));
  tev_svr_put_status(&status);
  TevSvrFaultArm(1);
  // The reset also zeroes both counters, so the counts below cover the one get and put after it
  // and not the five pairs before.
  TevSvrDebugReset();
  EXPECT_EQ(0, Get(&status));
  tev_svr_put_status(&status);
  EXPECT_EQ(1, TevSvrDebugGetCalls());
  EXPECT_EQ(1, TevSvrDebugPutCalls());
}

// A null record gives a negative result from get and is ignored by put.
TEST_F(TevSvrStatusTest, NullRecordIsRefused) {
  EXPECT_LT(tev_svr_get_status(nullptr), 0);
  tev_svr_put_status(nullptr);
  EXPECT_EQ(0, TevSvrDebugLive());
}

}  // namespace

// IsFail and GenErr.
#include "common/errors.h"

#include <climits>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

class ErrorsTest : public vorn_test::IsolatedTest {};

// The outcome count tells an unanswered response from an answered one. IsSuccess() is false here
// although nothing failed, because no outcome has been set.
TEST_F(ErrorsTest, IsFailWithZeroLeavesTheResponseUntouched) {
  VORN::APIResponse response;
  EXPECT_EQ(0, VORN_TEV::IsFail(response, 0));
  EXPECT_EQ(0, response.OutcomeCount());
  EXPECT_FALSE(response.IsSuccess());
  EXPECT_EQ(0, response.ErrorCode());
}

TEST_F(ErrorsTest, IsFailAnswersEveryNonZeroCodeOnce) {
  // Both signs and the ends of the int range are tried: the return value is 1 for each, while the
  // response must carry the code unchanged, so 114 and -114 stay distinct.
  for (int code : {101, 114, 401, 402, 403, 700, 712, 1, -1, -114, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(code);
    // A new response each round, so that the count of one belongs to this code alone.
    VORN::APIResponse response;
    EXPECT_EQ(1, VORN_TEV::IsFail(response, code));
    EXPECT_EQ(1, response.OutcomeCount());
    EXPECT_FALSE(response.IsSuccess());
    EXPECT_EQ(code, response.ErrorCode());
    EXPECT_TRUE(response.Errors().isNull());
  }
}

struct GenErrCase {
  int code;
  const char* sec;
  const char* key;
};

// The pair expected for each code without a row of its own.
constexpr const char kOtherSec[] = "tev";
constexpr const char kOtherKey[] = "err_connection_testing_fail";

TEST_F(ErrorsTest, GenErrTable) {
  // In the rows about the low byte, 256 + 214 is 470 and -256 + 42 is -214; cut to eight bits they
  // would become 214 and 42 and wrongly pick listed errors.
  const std::vector<GenErrCase> cases = {
      // Every listed number.
      {2, "tev", "tev_warn_incompatible_protocol"},
      {42, "common", "commfail"},
      {43, "tev", "err_netbkp_not_enable"},
      {44, "error", "error_auth"},
      {50, "netbackup", "err_ip_denied"},
      {207, "tev", "err_reset_serviceconf"},
      {210, "tev", "err_tev_not_enable"},
      {211, "tev", "err_not_admgrp"},
      {214, "tev", "err_share_already_paired"},
      {215, "tev", "err_exceed_max_client_num"},
      {255, "netbackup", "netbkp_e_ssh_disconnected"},
      // Neighbours and other unlisted numbers take the last row.
      {0, kOtherSec, kOtherKey},
      {1, kOtherSec, kOtherKey},
      {3, kOtherSec, kOtherKey},
      {41, kOtherSec, kOtherKey},
      {45, kOtherSec, kOtherKey},
      {49, kOtherSec, kOtherKey},
      {51, kOtherSec, kOtherKey},
      {206, kOtherSec, kOtherKey},
      {208, kOtherSec, kOtherKey},
      {209, kOtherSec, kOtherKey},
      {212, kOtherSec, kOtherKey},
      {213, kOtherSec, kOtherKey},
      {216, kOtherSec, kOtherKey},
      {254, kOtherSec, kOtherKey},
      {256, kOtherSec, kOtherKey},
      // The whole 32-bit value is matched, not its low byte.
      {256 + 214, kOtherSec, kOtherKey},
      {0x10000 + 255, kOtherSec, kOtherKey},
      {-256 + 42, kOtherSec, kOtherKey},
      {-1, kOtherSec, kOtherKey},
      {-2, kOtherSec, kOtherKey},
      {-214, kOtherSec, kOtherKey},
      {INT_MIN, kOtherSec, kOtherKey},
      {INT_MIN + 2, kOtherSec, kOtherKey},
      {INT_MAX, kOtherSec, kOtherKey},
      {101, kOtherSec, kOtherKey},
  };
  // The line runs 4, 11, 18 and so on, different for each row, so a fixed or stale line number
  // cannot pass.
  int line = -3;
  for (const GenErrCase& c : cases) {
    SCOPED_TRACE(c.code);
    line += 7;
    Json::Value err = VORN_TEV::GenErr(c.code, line);
    // Compared as a whole object, so an extra or missing member fails too.
    Json::Value want(Json::objectValue);
    want["line"] = line;
    want["sec"] = c.sec;
    want["key"] = c.key;
    EXPECT_EQ(want, err) << err.toStyledString();
    // jsoncpp keeps signed and unsigned integers as separate types; the line must be the signed
    // one.
    EXPECT_EQ(Json::intValue, err["line"].type());
  }
}

// The code stays at 214 while the line varies, so the key must not depend on the line.
TEST_F(ErrorsTest, GenErrCarriesAnyLine) {
  for (int line : {0, 88, -1, INT_MIN, INT_MAX}) {
    Json::Value err = VORN_TEV::GenErr(214, line);
    EXPECT_EQ(line, err["line"].asInt());
    EXPECT_EQ(3u, err.size());
    EXPECT_EQ("err_share_already_paired", err["key"].asString());
  }
}

}  // namespace

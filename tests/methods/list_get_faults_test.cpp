// Failures of list and get: every code through fault injection and through
// real faults, each with its one log line, no result, nothing leaked and
// the status record given back exactly once; and a sweep that fails every
// call of every operation in turn.
#include <gtest/gtest.h>

#include <syslog.h>

#include <string>
#include <vector>

#include "methods/list_get_fixture.h"

namespace list_get_test {
namespace {

// Sections in file order: one skipped, a share section (first read), a
// client section (second read), another share.
const std::vector<Section> kRegistry = {PairedInfo(), Share("A", "X"), ClientSection("X", "N"),
                                        Share("B", "X")};

enum class Fault { kHashAlloc, kListAlloc, kEnum, kStatus, kFirstRead, kSecondRead };

struct FaultCase {
  VORN::APIHandler handler;
  Fault fault;
  int code;
  const char* log_line;
};

void Arm(Fault fault) {
  switch (fault) {
    case Fault::kHashAlloc:
      VLIBCFaultArm(VLIBC_FAULT_HASH_ALLOC, 1, 0);
      break;
    case Fault::kListAlloc:
      VLIBCFaultArm(VLIBC_FAULT_LIST_ALLOC, 1, 0);
      break;
    case Fault::kEnum:
      VLIBCFaultArm(VLIBC_FAULT_ENUM_SECTION, 1, 0);
      break;
    case Fault::kStatus:
      TevSvrFaultArm(1);
      break;
    case Fault::kFirstRead:
      VLIBCFaultArm(VLIBC_FAULT_GET_SECTION, 1, 0);
      break;
    case Fault::kSecondRead:
      VLIBCFaultArm(VLIBC_FAULT_GET_SECTION, 2, 0);
      break;
  }
}

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.log_line; }

class FaultTest : public ListGetTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, AnswersTheCodeWithItsLogLine) {
  const FaultCase& c = GetParam();
  const bool is_list = c.handler == ListPairV1;
  WriteRegistry(kRegistry);
  WriteStatus({{"ClientID", "X"}, {"ClientName", "P"}});
  Arm(c.fault);

  auto response = Call(c.handler, R"({"id":["X"],"additional":["sync_shares"]})");
  EXPECT_TRUE(FailedWith(*response, c.code));
  EXPECT_EQ(std::vector<std::string>{c.log_line}, vorn_test::SyslogLines());
  EXPECT_EQ(std::vector<int>{LOG_ERR}, vorn_test::SyslogPriorities());

  // Each step runs only after the one before it succeeded.
  const long hash_allocs = VLIBCFaultCalls(VLIBC_FAULT_HASH_ALLOC);
  const long list_allocs = VLIBCFaultCalls(VLIBC_FAULT_LIST_ALLOC);
  const long enums = VLIBCFaultCalls(VLIBC_FAULT_ENUM_SECTION);
  const long reads = VLIBCFaultCalls(VLIBC_FAULT_GET_SECTION);
  EXPECT_EQ(1, hash_allocs);
  EXPECT_EQ(c.fault >= Fault::kListAlloc ? 1 : 0, list_allocs);
  EXPECT_EQ(c.fault >= Fault::kEnum ? 1 : 0, enums);
  // The status call comes after the enumeration and before any read.
  const bool status_called = is_list && c.fault >= Fault::kStatus;
  EXPECT_EQ(status_called ? 1 : 0, TevSvrDebugGetCalls());
  EXPECT_EQ(c.fault == Fault::kSecondRead ? 2 : c.fault == Fault::kFirstRead ? 1 : 0, reads);
  // list gives the record back once on every path, also before the status
  // call, and as the last step: the list and the hash are freed by then, and
  // a record that no status call filled is still all zero.
  EXPECT_EQ(is_list ? 1 : 0, TevSvrDebugPutCalls());
  if (is_list) {
    EXPECT_EQ(0, TevSvrDebugVlibcLiveAtLastPut());
    EXPECT_EQ(c.fault <= Fault::kStatus ? 1 : 0, TevSvrDebugLastPutWasZero());
  }
  // Leaks of hashes, lists and status strings are checked by TearDown.
}

const FaultCase kFaultCases[] = {
    {ListPairV1, Fault::kHashAlloc, 403, "list:32 Failed to malloc of hash."},
    {ListPairV1, Fault::kListAlloc, 403, "list:38 Failed to malloc of list."},
    {ListPairV1, Fault::kEnum, 705, "list:44 Fail to enumerate vornTEV.info sections."},
    {ListPairV1, Fault::kStatus, 700, "list:54 get server status fail."},
    {ListPairV1, Fault::kFirstRead, 709, "list:74 Failed to get section[SHARE_A] value."},
    {ListPairV1, Fault::kSecondRead, 709, "list:97 Failed to get section[CLIENTID_X] value."},
    {GetPairV1, Fault::kHashAlloc, 403, "get:27 Failed to malloc of hash."},
    {GetPairV1, Fault::kListAlloc, 403, "get:33 Failed to malloc of list."},
    {GetPairV1, Fault::kEnum, 705, "get:39 Fail to enumerate vornTEV.info sections."},
    {GetPairV1, Fault::kFirstRead, 709, "get:57 Failed to get section[SHARE_A] value."},
    {GetPairV1, Fault::kSecondRead, 709, "get:80 Failed to get section[CLIENTID_X] value."},
};

INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                           return std::string(info.param.handler == ListPairV1 ? "List" : "Get") +
                                  std::to_string(info.param.code) + "_" +
                                  std::to_string(info.index);
                         });

// get does not ask the service, so a failing status call is no failure of it.
TEST_F(ListGetTest, GetIgnoresTheStatusCall) {
  WriteRegistry(kRegistry);
  TevSvrFaultArm(1);
  auto get = Call(GetPairV1, R"({"id":"X"})");
  ASSERT_TRUE(Succeeded(*get));
  EXPECT_EQ(ParseJson(R"({"clients":[{"id":"X","name":"N"}]})"), get->Data());
  EXPECT_EQ(0, TevSvrDebugGetCalls());
}

// Real faults: a registry that cannot be parsed cannot be enumerated (705);
// a status file that cannot be parsed fails the status call (700).
TEST_F(ListGetTest, MalformedRegistryIs705) {
  vorn_test::WriteFile(vorn_test::kRegistryPath, "[SHARE_A]\n\tRunningID=\"X\"\n[broken\n");
  WriteStatus({{"ClientID", "X"}, {"ClientName", "P"}});
  EXPECT_TRUE(FailedWith(*Call(ListPairV1, R"({"offset":-1})"), 705));
  EXPECT_TRUE(FailedWith(*Call(GetPairV1, R"({"id":"X"})"), 705));
  EXPECT_EQ((std::vector<std::string>{"list:44 Fail to enumerate vornTEV.info sections.",
                                      "get:39 Fail to enumerate vornTEV.info sections."}),
            vorn_test::SyslogLines());
  EXPECT_EQ(0, TevSvrDebugGetCalls());
  EXPECT_EQ(1, TevSvrDebugPutCalls());
}

TEST_F(ListGetTest, MalformedStatusFileIs700) {
  WriteRegistry(kRegistry);
  vorn_test::WriteFile(vorn_test::kStatusPath, "[Server\n\tClientID=\"X\"\n");
  EXPECT_TRUE(FailedWith(*Call(ListPairV1, ""), 700));
  EXPECT_EQ(std::vector<std::string>{"list:54 get server status fail."}, vorn_test::SyslogLines());
  EXPECT_EQ(1, TevSvrDebugGetCalls());
  EXPECT_EQ(1, TevSvrDebugPutCalls());
  EXPECT_EQ(0, VLIBCFaultCalls(VLIBC_FAULT_GET_SECTION));
  // get does not read the status file.
  auto get = Call(GetPairV1, R"({"id":"X"})");
  EXPECT_TRUE(Succeeded(*get));
}

// Fails the i-th call of each operation in turn, once and from then on,
// for i = 1, 2, ... until an armed fault no longer fires: every answer is a
// clean error with one log line or the same success as without faults, and
// nothing leaks.
TEST_F(ListGetTest, FailingEveryCallInTurnAnswersCleanly) {
  std::vector<Section> registry = {PairedInfo()};
  for (int i = 0; i < 6; ++i) {
    const std::string id = "c" + std::to_string(i % 3);
    registry.push_back(Share("s" + std::to_string(i), id));
    if (i < 3) registry.push_back(ClientSection(id, "name" + std::to_string(i)));
  }
  WriteRegistry(registry);
  WriteStatus({{"ClientID", "c9"}, {"ClientName", "P"}});
  const std::string params = R"({"id":["c1","c0","c7"],"additional":["sync_shares"]})";

  const VORN::APIHandler handlers[] = {ListPairV1, GetPairV1};
  Json::Value baseline[2];
  for (int h = 0; h < 2; ++h) {
    auto r = Call(handlers[h], params);
    ASSERT_TRUE(Succeeded(*r));
    baseline[h] = r->Data();
  }
  ASSERT_EQ(3u, baseline[0]["clients"].size());
  ASSERT_EQ(2u, baseline[1]["clients"].size());

  // The vlibc operations, then the status call (op == VLIBC_FAULT_OP_COUNT).
  for (int op = 0; op <= VLIBC_FAULT_OP_COUNT; ++op) {
    for (int persistent = 0; persistent < 2; ++persistent) {
      for (int h = 0; h < 2; ++h) {
        for (long nth = 1;; ++nth) {
          SCOPED_TRACE("op " + std::to_string(op) + " call " + std::to_string(nth) +
                       (persistent ? " on" : "") + (h == 0 ? " list" : " get"));
          VLIBCFaultReset();
          TevSvrDebugReset();
          vorn_test::ClearSyslog();
          if (op == VLIBC_FAULT_OP_COUNT) {
            TevSvrFaultArm(nth);
          } else {
            VLIBCFaultArm(static_cast<VLIBC_FAULT_OP>(op), nth, persistent);
          }
          const long status_before = TevSvrDebugGetCalls();
          auto r = Call(handlers[h], params);
          const bool fired = op == VLIBC_FAULT_OP_COUNT
                                 ? TevSvrDebugGetCalls() - status_before >= nth
                                 : VLIBCFaultFired(static_cast<VLIBC_FAULT_OP>(op)) > 0;
          EXPECT_EQ(1, r->OutcomeCount());
          EXPECT_EQ(h == 0 ? 1 : 0, TevSvrDebugPutCalls());
          EXPECT_EQ(0, VLIBCDebugLive(VLIBC_RES_HASH));
          EXPECT_EQ(0, VLIBCDebugLive(VLIBC_RES_LIST));
          EXPECT_EQ(0, TevSvrDebugLive());
          if (!fired) {
            EXPECT_TRUE(r->IsSuccess());
            EXPECT_EQ(baseline[h], r->Data());
            EXPECT_TRUE(vorn_test::SyslogLines().empty());
            break;
          }
          EXPECT_FALSE(r->IsSuccess());
          const int code = r->ErrorCode();
          EXPECT_TRUE(code == 403 || code == 705 || code == 709 || (h == 0 && code == 700)) << code;
          EXPECT_TRUE(r->Data().isNull());
          EXPECT_EQ(1u, vorn_test::SyslogLines().size());
          if (::testing::Test::HasFailure()) return;
          ASSERT_LT(nth, 1000) << "faults keep firing";
        }
      }
    }
  }
  TevSvrFaultArm(0);
}

}  // namespace
}  // namespace list_get_test

// The frame that the three handlers share: 101 for a missing request, no
// call at all for a missing response, and the answers without a registry
// file. That every call is answered exactly once, whatever fails, is shown
// by the fault sweeps of each method (tests/methods).
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "module/pair_api.h"
#include "platform/tev_svr_debug.h"
#include "platform/vlibc_debug.h"
#include "platform/webapi.h"

namespace {

struct Method {
  const char* name;
  VORN::APIHandler handler;
};
const Method kMethods[] = {{"list", ListPairV1}, {"get", GetPairV1}, {"delete", DeletePairV1}};

// A multi-source registry with share A paired with client X, named N.
constexpr const char kRegistry[] =
    "[PairedClientInfo]\n\tclientID=\"TEVMULTI-SRC-SUPPORT\"\n"
    "[SHARE_A]\n\tRunningID=\"X\"\n\tCompleteID=\"c\"\n"
    "[CLIENTID_X]\n\tServerName=\"N\"\n";
// A single-source registry naming client X: delete would convert it without
// reading any parameter, so only an early check of the request stops it.
constexpr const char kSingleSourceRegistry[] =
    "[PairedClientInfo]\n\tclientID=\"X\"\n\tserverName=\"N\"\n"
    "[SHARE_A]\n\tRunningID=\"X\"\n\tCompleteID=\"c\"\n";
const char* const kRegistries[] = {kRegistry, kSingleSourceRegistry};

// Parameters with which every method would read (and delete would write)
// the registry above.
Json::Value WorkingParams() {
  return vorn_test::ParseJson(
      R"({"sort_by": "name", "offset": 0, "limit": -1, "additional": ["sync_shares"],
                   "id": ["A", "X"], "id_type": "sync_share"})");
}

class FrameTest : public vorn_test::IsolatedTest {
 protected:
  static void ResetCounters() {
    VLIBCFaultReset();
    TevSvrDebugReset();
    vorn_test::ClearSyslog();
  }

  // Nothing was read, written or logged since ResetCounters.
  static void ExpectNothingTouched() {
    for (int op = 0; op < VLIBC_FAULT_OP_COUNT; ++op) {
      EXPECT_EQ(0, VLIBCFaultCalls(static_cast<VLIBC_FAULT_OP>(op))) << "vlibc operation " << op;
    }
    EXPECT_EQ(0, TevSvrDebugGetCalls());
    EXPECT_EQ(0, TevSvrDebugPutCalls());
    EXPECT_TRUE(vorn_test::SyslogLines().empty());
  }

  static long RegistryCalls() {
    return VLIBCFaultCalls(VLIBC_FAULT_HASH_ALLOC) + VLIBCFaultCalls(VLIBC_FAULT_ENUM_SECTION) +
           VLIBCFaultCalls(VLIBC_FAULT_GET_SECTION);
  }
};

TEST_F(FrameTest, NullRequestIsAnswered101BeforeAnythingIsRead) {
  for (const char* registry :
       {kRegistry, kSingleSourceRegistry, static_cast<const char*>(nullptr)}) {
    for (const Method& m : kMethods) {
      SCOPED_TRACE(testing::Message()
                   << m.name << " with registry " << (registry != nullptr ? registry : "(none)"));
      if (registry != nullptr) vorn_test::WriteFile(vorn_test::kRegistryPath, registry);
      ResetCounters();
      VORN::APIResponse response;
      m.handler(nullptr, &response);
      EXPECT_EQ(1, response.OutcomeCount());
      EXPECT_FALSE(response.IsSuccess());
      EXPECT_EQ(101, response.ErrorCode());
      EXPECT_TRUE(response.Errors().isNull());
      EXPECT_TRUE(response.Data().isNull());
      ExpectNothingTouched();
      if (registry != nullptr) {
        EXPECT_EQ(registry, vorn_test::ReadFile(vorn_test::kRegistryPath));
      }
      unlink(vorn_test::kRegistryPath);
    }
  }
}

TEST_F(FrameTest, NullResponseMakesNoCall) {
  for (const char* registry : kRegistries) {
    for (const Method& m : kMethods) {
      SCOPED_TRACE(testing::Message() << m.name << " with registry " << registry);
      vorn_test::WriteFile(vorn_test::kRegistryPath, registry);
      ResetCounters();
      VORN::APIRequest request(WorkingParams());
      m.handler(&request, nullptr);  // a handler that went on would read and then crash
      ExpectNothingTouched();
      EXPECT_TRUE(request.ReadLog().empty());
      EXPECT_EQ(registry, vorn_test::ReadFile(vorn_test::kRegistryPath));

      m.handler(nullptr, nullptr);
      ExpectNothingTouched();
    }
  }
}

// The counterpart of the two tests above: with both objects, the same
// registries and parameters make every method read the registry, and delete
// change it, so the checks above can see a handler that went on.
TEST_F(FrameTest, WithBothObjectsEveryMethodWorksOnTheRegistry) {
  for (const char* registry : kRegistries) {
    for (const Method& m : kMethods) {
      SCOPED_TRACE(testing::Message() << m.name << " with registry " << registry);
      vorn_test::WriteFile(vorn_test::kRegistryPath, registry);
      ResetCounters();
      VORN::APIRequest request(WorkingParams());
      VORN::APIResponse response;
      m.handler(&request, &response);
      EXPECT_EQ(1, response.OutcomeCount());
      EXPECT_TRUE(response.IsSuccess());
      EXPECT_GT(RegistryCalls(), 0);
      const std::string name = m.name;
      if (name == "delete") {
        EXPECT_TRUE(response.Data().isNull());
        EXPECT_NE(registry, vorn_test::ReadFile(vorn_test::kRegistryPath));
      } else if (registry == kRegistry) {
        const Json::Value& clients = response.Data()["clients"];
        ASSERT_EQ(1u, clients.size()) << response.Data();
        EXPECT_EQ(vorn_test::ParseJson(
                      R"({"id": "X", "name": "N", "additional": {"sync_shares": ["A"]}})"),
                  clients[0]);
      }
    }
  }
}

// ---- no registry file -----------------------------------------------------

enum class NoRegistry { kMissing, kDirectory };

class NoRegistryTest : public FrameTest, public testing::WithParamInterface<NoRegistry> {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    // The service reports client X: a list that asked it would list X.
    vorn_test::WriteFile(vorn_test::kStatusPath,
                         "[Server]\n\tClientID=\"X\"\n\tClientName=\"N\"\n");
    if (GetParam() == NoRegistry::kDirectory) {
      ASSERT_EQ(0, mkdir(vorn_test::kRegistryPath, 0755));
      vorn_test::WriteFile(std::string(vorn_test::kRegistryPath) + "/inside", kRegistry);
    }
  }

  // Calls `handler` with `params` and checks the frame: one answer, nothing
  // read, and the registry path as it was.
  VORN::APIResponse Call(VORN::APIHandler handler, const std::string& params) {
    ResetCounters();
    VORN::APIRequest request(vorn_test::ParseJson(params));
    VORN::APIResponse response;
    handler(&request, &response);
    EXPECT_EQ(1, response.OutcomeCount());
    ExpectNothingTouched();
    struct stat st;
    if (GetParam() == NoRegistry::kMissing) {
      EXPECT_NE(0, stat(vorn_test::kRegistryPath, &st)) << "the registry was created";
    } else {
      EXPECT_EQ(0, stat(vorn_test::kRegistryPath, &st));
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
    return response;
  }
};

Json::Value EmptyPage(int offset) {
  Json::Value page(Json::objectValue);
  page["clients"] = Json::Value(Json::arrayValue);
  page["total"] = Json::Value(0u);
  page["offset"] = offset;
  return page;
}

TEST_P(NoRegistryTest, ListAnswersAnEmptyPage) {
  struct Case {
    const char* params;
    int code;         // 0: success
    int offset;       // of the page
    bool count_only;  // limit 0: "total" alone
  };
  const std::vector<Case> cases = {
      {"{}", 0, 0, false},
      {R"({"offset": 0, "limit": -1})", 0, 0, false},
      {R"({"offset": 3, "limit": 2})", 0, 3, false},
      {R"({"offset": 3, "sort_by": "name"})", 0, 3, false},
      {R"({"offset": 2147483647, "limit": 2147483647})", 0, 2147483647, false},
      {R"({"offset": "5", "limit": "1"})", 0, 0, false},
      {R"({"offset": 1.5, "limit": true})", 0, 0, false},
      {R"({"limit": 0})", 0, 0, true},
      {R"({"limit": 0, "offset": 9})", 0, 0, true},
      {R"({"limit": 0, "additional": ["sync_shares"]})", 0, 0, true},
      {R"({"offset": -1})", 402, 0, false},
      {R"({"offset": -1, "limit": 0})", 402, 0, false},
      {R"({"limit": -2})", 402, 0, false},
      {R"({"offset": -2147483648, "limit": -2147483648})", 402, 0, false},
      {R"({"sort_by": "name", "sort_direction": "desc"})", 0, 0, false},
      {R"({"sort_by": 7, "sort_direction": ["desc"]})", 0, 0, false},
      {R"({"sort_by": "id", "sort_direction": {"desc": true}})", 0, 0, false},
      {R"({"sort_by": "id", "sort_direction": 5})", 0, 0, false},
      {R"({"sort_by": "id", "sort_direction": null})", 0, 0, false},
      {R"({"additional": ["sync_shares"], "id": 5})", 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    VORN::APIResponse r = Call(ListPairV1, c.params);
    if (c.code != 0) {
      EXPECT_FALSE(r.IsSuccess());
      EXPECT_EQ(c.code, r.ErrorCode());
      EXPECT_TRUE(r.Errors().isNull());
      EXPECT_TRUE(r.Data().isNull());
    } else if (c.count_only) {
      ASSERT_TRUE(r.IsSuccess());
      Json::Value want(Json::objectValue);
      want["total"] = Json::Value(0u);
      EXPECT_EQ(want, r.Data()) << r.Data();
    } else {
      ASSERT_TRUE(r.IsSuccess());
      EXPECT_EQ(EmptyPage(c.offset), r.Data()) << r.Data();
    }
  }
}

TEST_P(NoRegistryTest, GetAnswersEmptyClients) {
  for (const char* params : {"{}", R"({"id": "X"})", R"({"id": ["X", "A"]})", R"({"id": 5})",
                             R"({"id": {"X": 1}})", R"({"additional": ["sync_shares"], "id": "X"})",
                             R"({"additional": 7, "id": null})", R"({"id": 5, "additional": 7})"}) {
    SCOPED_TRACE(params);
    VORN::APIResponse r = Call(GetPairV1, params);
    ASSERT_TRUE(r.IsSuccess());
    Json::Value want(Json::objectValue);
    want["clients"] = Json::Value(Json::arrayValue);
    EXPECT_EQ(want, r.Data()) << r.Data();
  }
}

TEST_P(NoRegistryTest, DeleteAnswersNullSuccess) {
  for (const char* params :
       {"{}", R"({"id": 5})", R"({"id": 5, "id_type": 6})", R"({"id": "A"})", R"({"id_type": 7})",
        R"({"id": ["A"], "id_type": "sync_share"})", R"({"id": ["X"], "id_type": "client"})"}) {
    SCOPED_TRACE(params);
    VORN::APIResponse r = Call(DeletePairV1, params);
    EXPECT_TRUE(r.IsSuccess());
    EXPECT_TRUE(r.Data().isNull());
    EXPECT_EQ(0, r.ErrorCode());
  }
}

INSTANTIATE_TEST_SUITE_P(Path, NoRegistryTest,
                         testing::Values(NoRegistry::kMissing, NoRegistry::kDirectory),
                         [](const testing::TestParamInfo<NoRegistry>& info) {
                           return info.param == NoRegistry::kMissing ? "Missing" : "Directory";
                         });

}  // namespace

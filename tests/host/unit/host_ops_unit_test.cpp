// The operators' pieces of the host on their own: the audit line's
// escaping and layout, the two tokens' credential check, the screening of
// /healthz, /metrics and /access, and the metrics' label mapping.
#include <string>
#include <vector>

#include "harness/harness.h"
#include "host/auth/token.h"
#include "host/core/json_text.h"
#include "host/core/server_stats.h"
#include "host/http/request_screen.h"
#include "host/ops/audit.h"
#include "host/ops/metrics.h"
#include "host/ops/recent_unpairings.h"

namespace {

using webapi_host::Access;
using webapi_host::AuditEscape;

TEST(HostAuditTest, EscapingLeavesNoByteThatCouldForgeALine) {
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"Music", "Music"},
      {"a b", "a b"},
      {"quote\"d", "quote\\\"d"},
      {"back\\slash", "back\\\\slash"},
      {"line\nbreak", "line\\nbreak"},
      {"cr\rhere", "cr\\rhere"},
      {"tab\t", "tab\\t"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"del\x7f", "del\\x7f"},
      {"Fotos \xc3\xa4\xe2\x82\xac\xf0\x9f\x93\xb7", "Fotos \xc3\xa4\xe2\x82\xac\xf0\x9f\x93\xb7"},
      {"lone \xff byte", "lone \\xff byte"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {"above max \xf4\x90\x80\x80", "above max \\xf4\\x90\\x80\\x80"},
      {"c1 \xc2\x85 next line", "c1 \\xc2\\x85 next line"},
      {"nbsp \xc2\xa0 stays", "nbsp \xc2\xa0 stays"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    const std::string escaped = AuditEscape(c.in);
    EXPECT_EQ(c.out, escaped);
    for (char ch : escaped) {
      EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f);
    }
  }
}

TEST(HostAuditTest, LinesShowTheParametersAsReceived) {
  Json::Value ids(Json::arrayValue);
  ids.append("Music");
  ids.append(7);
  ids.append("x\" outcome=success");
  Json::Value type("sync_share");
  Json::Value number(12);
  struct {
    const char* what;
    const Json::Value* id;
    const Json::Value* id_type;
    std::string tail;
  } cases[] = {
      {"array", &ids, &type, R"(id_type="sync_share" id=["Music",7,"x\" outcome=success"])"},
      {"absent", nullptr, nullptr, "id_type=- id=-"},
      {"string", &type, &number, R"(id_type=12 id="sync_share")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    webapi_host::AuditRecord r;
    r.peer = "127.0.0.1";
    r.access = Access::kReadOnly;
    r.api = "VORN.TEV.Server.Pair/1";
    r.status = 403;
    r.outcome = "refused:read-only";
    r.id = c.id;
    r.id_type = c.id_type;
    std::vector<webapi_host::AuditLine> lines = webapi_host::AuditLines(r);
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(
        "delete peer=127.0.0.1 token=read-only api=VORN.TEV.Server.Pair/1 status=403 "
        "outcome=refused:read-only part=1/1 " +
            c.tail,
        lines[0].text);
  }
}

// The ring keeps the newest kMaxKept calls, at most kMaxIds ids of each,
// each cut at kMaxIdBytes, whatever the calls sent.
TEST(HostAuditTest, RecentUnpairingsAreBounded) {
  using webapi_host::RecentUnpairings;
  RecentUnpairings recent;
  Json::Value many(Json::arrayValue);
  for (size_t i = 0; i < RecentUnpairings::kMaxIds + 7; ++i) many.append(std::string(5000, 'x'));
  Json::Value type("client");
  for (size_t call = 0; call < RecentUnpairings::kMaxKept + 3; ++call) {
    webapi_host::AuditRecord r;
    r.peer = "::1";
    r.access = Access::kFull;
    r.outcome = "success";
    Json::Value one(std::to_string(call));
    r.id = call == RecentUnpairings::kMaxKept + 2 ? &many : &one;
    r.id_type = &type;
    recent.Add(r);
  }
  Json::Value answer;
  ASSERT_EQ(webapi_host::JsonParse::kOk, webapi_host::ParseJson(recent.Render(), &answer));
  const Json::Value& kept = answer["data"]["unpairings"];
  ASSERT_EQ(RecentUnpairings::kMaxKept, kept.size());
  EXPECT_EQ(RecentUnpairings::kMaxIds, kept[0]["ids"].size());
  EXPECT_EQ(7, kept[0]["more_ids"].asInt());
  EXPECT_EQ(RecentUnpairings::kMaxIdBytes, kept[0]["ids"][0].asString().size());
  EXPECT_EQ(std::to_string(RecentUnpairings::kMaxKept + 1), kept[1]["ids"][0].asString());
  EXPECT_EQ("3", kept[Json::ArrayIndex(RecentUnpairings::kMaxKept - 1)]["ids"][0]
                     .asString());  // 0 to 2 dropped
  EXPECT_EQ("full", kept[1]["token"].asString());
  EXPECT_EQ("client", kept[1]["id_type"].asString());
}

TEST(HostAuditTest, ManyIdsAreSplitIntoPartsAndLongOnesCut) {
  Json::Value ids(Json::arrayValue);
  for (int i = 0; i < 500; ++i) ids.append("client-" + std::to_string(i));
  ids.append(std::string(5000, 'L'));
  Json::Value type("client");
  webapi_host::AuditRecord r;
  r.peer = "::1";
  r.access = Access::kFull;
  r.api = "A/1";
  r.outcome = "success";
  r.id = &ids;
  r.id_type = &type;
  std::vector<webapi_host::AuditLine> lines = webapi_host::AuditLines(r);
  ASSERT_GT(lines.size(), 1u);
  std::string all;
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(lines[i].text.size(), webapi_host::kMaxAuditLineBytes + 1200);
    EXPECT_EQ(std::to_string(i + 1) + "/" + std::to_string(lines.size()), lines[i].part);
    EXPECT_NE(std::string::npos,
              lines[i].text.find(" part=" + lines[i].part + " id_type=\"client\" id=["));
    ASSERT_EQ('[', lines[i].id.front());
    ASSERT_EQ(']', lines[i].id.back());
    if (!all.empty()) all += ',';
    all += lines[i].id.substr(1, lines[i].id.size() - 2);
  }
  std::string expected;
  for (int i = 0; i < 500; ++i) expected += "\"client-" + std::to_string(i) + "\",";
  expected += "\"" + std::string(webapi_host::kMaxAuditIdBytes, 'L') + "\"...(+" +
              std::to_string(5000 - webapi_host::kMaxAuditIdBytes) + " bytes)";
  EXPECT_EQ(expected, all);
}

// A trail that cannot write (no thread yet, then nowhere to write) never
// holds up Record and counts every line it could not write.
TEST(HostAuditTest, AFullQueueDropsAndCountsNeverBlocks) {
  webapi_host::AuditTrail trail(nullptr, false);
  Json::Value id("Music");
  webapi_host::AuditRecord r;
  r.peer = "127.0.0.1";
  r.access = Access::kFull;
  r.api = "A/1";
  r.outcome = "success";
  r.id = &id;
  const size_t extra = 5;
  for (size_t i = 0; i < webapi_host::AuditTrail::kMaxQueued + extra; ++i) trail.Record(r);
  EXPECT_EQ(extra, trail.dropped());
  trail.Start();
  trail.Stop(std::chrono::seconds(5));
  EXPECT_EQ(webapi_host::AuditTrail::kMaxQueued + extra, trail.dropped());
  EXPECT_EQ(0u, trail.log_lines() + trail.journal_lines());
  trail.Record(r);  // after the stop: counted too
  EXPECT_EQ(webapi_host::AuditTrail::kMaxQueued + extra + 1, trail.dropped());
}

TEST(HostAccessTest, EitherTokenIsValidAndSaysWhichItIs) {
  const std::string full(64, 'f');
  const std::string read(64, 'e');
  struct {
    std::string header;
    const std::string* read_token;
    webapi_host::Credential credential;
    Access access;
  } cases[] = {
      {"Bearer " + full, &read, webapi_host::Credential::kValid, Access::kFull},
      {"Bearer " + read, &read, webapi_host::Credential::kValid, Access::kReadOnly},
      {"Bearer " + read, nullptr, webapi_host::Credential::kWrong, Access::kNone},
      {"Bearer " + std::string(64, 'd'), &read, webapi_host::Credential::kWrong, Access::kNone},
      {"Bearer " + read.substr(1), &read, webapi_host::Credential::kWrong, Access::kNone},
      {"Basic " + read, &read, webapi_host::Credential::kMalformed, Access::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    Access access = Access::kFull;
    EXPECT_EQ(c.credential,
              webapi_host::CheckBearerAccess(true, c.header, full, c.read_token, &access));
    EXPECT_EQ(c.access, access);
  }
  const std::string empty;
  Access access = Access::kFull;
  EXPECT_EQ(webapi_host::Credential::kWrong,
            webapi_host::CheckBearerAccess(true, "Bearer x", full, &empty, &access));
}

TEST(HostAccessTest, ServiceRoutesAreScreenedLikeTheApi) {
  const std::string full(64, 'f');
  const std::string read(64, 'e');
  const std::pair<std::string, std::string> by_read{"Authorization", "Bearer " + read};
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct {
    std::string method;
    std::string target;
    Fields fields;
    int status;  // 0: goes on
    Access access;
  } cases[] = {
      {"GET", "/healthz", {}, 0, Access::kNone},
      {"GET", "/healthz?x=1", {}, 0, Access::kNone},
      {"HEAD", "/healthz", {}, 405, Access::kNone},
      {"POST", "/healthz", {{"Content-Length", "2"}}, 405, Access::kNone},
      {"GET", "/metrics", {}, 401, Access::kNone},
      {"GET", "/metrics", {by_read}, 0, Access::kReadOnly},
      {"GET", "/access", {{"Authorization", "Bearer " + full}}, 0, Access::kFull},
      {"GET", "/access", {{"Authorization", "Bearer nope"}}, 401, Access::kNone},
      {"POST", "/webapi", {by_read}, 0, Access::kReadOnly},
      {"GET", "/healthz/", {}, 404, Access::kNone},
  };
  webapi_host::ServerLimits limits;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    webapi_host::RequestHead head{c.method, c.target, c.fields};
    head.fields.emplace_back("Host", "x");
    webapi_host::Verdict v = webapi_host::ScreenRequest(head, limits, full, &read);
    EXPECT_EQ(c.status == 0, v.go_on);
    if (c.status != 0) {
      EXPECT_EQ(c.status, v.refusal.status);
    }
    EXPECT_EQ(c.access, v.access);
  }
}

TEST(HostMetricsTest, LabelsAreBoundedAndStatsAreRendered) {
  webapi_host::Metrics metrics;
  metrics.CountRequest("webapi", "POST", 200);
  metrics.CountRequest("webapi", "POST", 200);
  metrics.CountRequest("none", "BREW", 405);
  metrics.CountRequest("none", "FETCH", 405);
  metrics.CountCall("A", 1, "list", "success", 0.003);
  metrics.CountCall("A", 1, "list", "705", 20.0);
  webapi_host::ServerStats stats;
  stats.Add(stats.accepted, 3);
  stats.Add(stats.open, 2);
  stats.CountDeadline(webapi_host::Deadline::kHead);
  stats.CountShed(webapi_host::ShedReason::kSlowBody);
  stats.Add(stats.refused_over_share);
  const std::string page = metrics.Render({&stats, nullptr, nullptr});
  for (
      const char* line : {
          "webapi_host_http_requests_total{method=\"POST\",route=\"webapi\",status=\"200\"} 2\n",
          "webapi_host_http_requests_total{method=\"other\",route=\"none\",status=\"405\"} 2\n",
          "webapi_host_module_calls_total{answer=\"705\",api=\"A\",method=\"list\",version=\"1\"} "
          "1\n",
          "webapi_host_module_call_duration_seconds_count{api=\"A\",method=\"list\",version=\"1\"}"
          " 2\n",
          "webapi_host_module_call_duration_seconds_bucket{api=\"A\",method=\"list\",version=\"1\","
          "le=\"0.005\"} 1\n",
          "webapi_host_module_call_duration_seconds_bucket{api=\"A\",method=\"list\",version=\"1\","
          "le=\"+Inf\"} 2\n",
          "webapi_host_connections_accepted_total 3\n",
          "webapi_host_connections_open 2\n",
          "webapi_host_connections_deadline_closed_total{deadline=\"head\"} 1\n",
          "webapi_host_connections_deadline_closed_total{deadline=\"idle\"} 0\n",
      }) {
    EXPECT_NE(std::string::npos, page.find(line)) << line << page;
  }
  EXPECT_EQ(std::string::npos, page.find("BREW"));
}

}  // namespace

// What the host's log holds under a flood, against the real server: no
// line per unauthenticated request (their summary instead, naming the
// peer and its counts), and every audit line through a log that a slow
// standard error keeps full of access lines, with counters that say what
// was written.
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/process/ops_fixture.h"

namespace host_test {
namespace {

class LogTest : public OpsServeTest {};

std::string CountQuery() { return "api=Test.Host&version=1&method=count"; }

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "80,000 healthz, 40,000 unauthorized" -> {healthz: 80000, unauthorized: 40000}
void AddKinds(const std::string& parts, std::map<std::string, long>* into) {
  const std::regex part("([0-9,]+) ([a-z]+)");
  for (std::sregex_iterator it(parts.begin(), parts.end(), part), end; it != end; ++it) {
    std::string digits = (*it)[1];
    digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
    (*into)[(*it)[2]] += std::stol(digits);
  }
}

// N /healthz and 2N 401s (the API and /metrics without a token) on kept-
// alive connections give no access line each: a summary or two (one per
// interval that saw them, and the stop's), whose totals and whose part of
// 127.0.0.1 are exactly what was sent. The one request with the token has
// its access line.
TEST_F(LogTest, UnauthenticatedFloodWritesSummariesNotLines) {
  StartServer();
  const int kEach = 3000;
  httplib::Client client("127.0.0.1", server_->port());
  client.set_keep_alive(true);
  int answered = 0;
  for (int i = 0; i < kEach; ++i) {
    auto health = client.Get("/healthz");
    auto api = client.Get("/webapi?api=VORN.TEV.Server.Pair&version=1&method=list");
    auto metrics = client.Get("/metrics", {{"Authorization", "Bearer " + std::string(64, '0')}});
    if (health && health->status == 200 && api && api->status == 401 && metrics &&
        metrics->status == 401) {
      ++answered;
    }
  }
  EXPECT_EQ(kEach, answered);
  EXPECT_EQ(200, Get(server_->port(), server_->token(), CountQuery()).status);
  ASSERT_EQ(0, server_->Stop());
  const std::vector<std::string> lines = LinesOf(server_->Stderr());
  const std::regex summary(
      "webapi-host: answered ([0-9,]+) unauthenticated requests? in the last [0-9]+ s "
      "\\(([^)]*)\\); most from 127\\.0\\.0\\.1 \\(([^)]*)\\)");
  std::map<std::string, long> all;
  std::map<std::string, long> peer;
  int summaries = 0;
  int access = 0;
  for (const std::string& line : lines) {
    std::smatch m;
    if (std::regex_match(line, m, summary)) {
      ++summaries;
      AddKinds(m[2], &all);
      AddKinds(m[3], &peer);
    }
    if (line.find(" access ") != std::string::npos) ++access;
  }
  const std::map<std::string, long> sent = {{"healthz", kEach}, {"unauthorized", 2 * kEach}};
  EXPECT_EQ(sent, all) << server_->Stderr();
  EXPECT_EQ(sent, peer) << server_->Stderr();
  EXPECT_GE(summaries, 1);
  EXPECT_EQ(1, access) << server_->Stderr();
  // Start, stop and the summaries: a handful of lines for 9,000 requests.
  EXPECT_LT(lines.size(), 12u) << server_->Stderr();
  server_.reset();
}

// Standard error a 4 KiB pipe that nobody reads while access lines flood
// the log and 30 deletes are audited: no audit line counts as written or
// dropped while it waits; once the pipe is read, all 30 come out whole and
// count as written, none as dropped, and the log's own count of dropped
// lines is what the host says at its stop.
TEST_F(LogTest, AuditLinesSurviveALogFullOfAccessLines) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  server_.reset(new HostServer());
  server_->UseStderr(fds[1]);
  std::string error;
  ASSERT_TRUE(server_->Start(ModuleArgs(), &error)) << error;
  close(fds[1]);
  const std::string token = server_->token();
  const int kDeletes = 30;
  httplib::Client client("127.0.0.1", server_->port());
  client.set_keep_alive(true);
  httplib::Headers auth{{"Authorization", "Bearer " + token}};
  int answered = 0;
  for (int d = 0; d < kDeletes; ++d) {
    for (int i = 0; i < 300; ++i) {
      auto res = client.Get(("/webapi?" + CountQuery()).c_str(), auth);
      if (res && res->status == 200) ++answered;
    }
    const std::string params =
        R"({"id":"Gone-)" + std::to_string(d) + R"(","id_type":"sync_share"})";
    auto res = client.Post("/webapi", auth, Body(kPair, "delete", params), "application/json");
    EXPECT_TRUE(res && res->status == 200) << d;
  }
  EXPECT_EQ(300 * kDeletes, answered);
  std::map<std::string, double> m = ParseMetrics(MetricsPage());
  EXPECT_GT(m["webapi_host_log_lines_dropped_total"], 0) << "the log kept up: nothing was tested";
  EXPECT_EQ(0, m["webapi_host_audit_lines_dropped_total"]);
  EXPECT_LT(m["webapi_host_audit_lines_total{sink=\"log\"}"], kDeletes)
      << "counted as written before standard error took them";

  std::string err;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
  });
  EXPECT_EQ(kDeletes, WaitForMetric("webapi_host_audit_lines_total{sink=\"log\"}", kDeletes));
  m = ParseMetrics(MetricsPage());
  EXPECT_EQ(0, m["webapi_host_audit_lines_dropped_total"]);
  const double dropped = m["webapi_host_log_lines_dropped_total"];
  EXPECT_EQ(0, server_->Stop());
  server_.reset();
  reader.join();
  close(fds[0]);
  std::vector<std::string> audited = AuditLinesOf(err);
  ASSERT_EQ(size_t(kDeletes), audited.size())
      << err.substr(err.size() > 2000 ? err.size() - 2000 : 0);
  for (int d = 0; d < kDeletes; ++d) {
    const std::string tail = R"( id_type="sync_share" id="Gone-)" + std::to_string(d) + "\"";
    EXPECT_EQ(1, std::count_if(audited.begin(), audited.end(),
                               [&](const std::string& line) {
                                 return line.size() > tail.size() &&
                                        line.compare(line.size() - tail.size(), tail.size(),
                                                     tail) == 0 &&
                                        line.compare(0, 13, "delete peer=1") == 0;
                               }))
        << d;
  }
  EXPECT_NE(std::string::npos, err.find("webapi-host: " + std::to_string(long(dropped)) +
                                        " log lines dropped\nwebapi-host: stopped\n"))
      << err.substr(err.size() > 600 ? err.size() - 600 : 0);
}

}  // namespace
}  // namespace host_test

// Fixtures of the operator tests.
#include "host/process/ops_fixture.h"

#include <stdlib.h>
#include <unistd.h>

#include <sstream>

namespace host_test {

// The pieces are pasted in unescaped: `api` and `method` must need no JSON escaping, and `params`
// must already be JSON text, such as {} or {"ms":5}.
std::string Body(const std::string& api, const std::string& method, const std::string& params) {
  return R"({"api":")" + api + R"(","version":1,"method":")" + method + R"(","params":)" + params +
         "}";
}

Reply Request(int port, const std::string& method, const std::string& target,
              const std::string& token, const std::string& body) {
  std::string request =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
  // A POST states its length even when the body is empty, as Content-Length: 0; a GET without a
  // body sends neither header.
  if (!body.empty() || method == "POST") {
    request +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  const std::string raw = RawExchange(port, request);
  Reply reply;
  // Status stays 0 when nothing came back or the answer does not start as HTTP/1.1.
  if (raw.compare(0, 9, "HTTP/1.1 ") != 0) return reply;
  // The prefix is 9 characters long, so atoi starts at the code and stops at the space after it:
  // "HTTP/1.1 200 OK" gives 200.
  reply.status = atoi(raw.c_str() + 9);
  size_t end = raw.find("\r\n\r\n");
  // Without a blank line `end` is npos: all of the text becomes the head and the body stays empty.
  reply.head = raw.substr(0, end);
  if (end != std::string::npos) reply.body = raw.substr(end + 4);
  return reply;
}

std::map<std::string, double> ParseMetrics(const std::string& page) {
  std::map<std::string, double> samples;
  std::istringstream in(page);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The value follows the last space, since label values may hold spaces themselves: m{a="x y"}
    // 3 gives the key m{a="x y"} and 3.
    size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    samples[line.substr(0, space)] = strtod(line.c_str() + space + 1, nullptr);
  }
  return samples;
}

std::vector<std::string> AuditLinesOf(const std::string& log) {
  std::vector<std::string> lines;
  const std::string prefix = "webapi-host: audit ";
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line.substr(prefix.size()));
  }
  return lines;
}

void OpsServeTest::StartWithReadToken(const std::vector<std::string>& extra) {
  server_.reset(new HostServer());
  read_token_file_ = server_->dir() + "/read-token";
  std::vector<std::string> args = ModuleArgs();
  args.insert(args.end(), {"--read-token-file", read_token_file_});
  args.insert(args.end(), extra.begin(), extra.end());
  std::string error;
  // A failed ASSERT returns from this helper only; the calling test goes on unless it checks for
  // the failure itself.
  ASSERT_TRUE(server_->Start(args, &error)) << error;
  read_token_ = vorn_test::ReadFile(read_token_file_);
  while (!read_token_.empty() && read_token_.back() == '\n') read_token_.pop_back();
  ASSERT_EQ(64u, read_token_.size());
  ASSERT_NE(read_token_, server_->token());
}

std::string OpsServeTest::MetricsPage() {
  Reply r = Request(server_->port(), "GET", "/metrics", server_->token());
  EXPECT_EQ(200, r.status) << r.head;
  return r.body;
}

double OpsServeTest::WaitForMetric(const std::string& series, double value) {
  double seen = -1;
  for (int i = 0; i < 1000; ++i) {
    // A series missing from the page reads as 0 here, so waiting for 0 also ends when it is
    // absent.
    seen = ParseMetrics(MetricsPage())[series];
    if (seen == value) break;
    usleep(10000);
  }
  return seen;
}

}  // namespace host_test

// The metrics page of `webapi-host serve`: Debian's promtool accepts it,
// each request moves each counter by exactly what it should, and a
// Prometheus server of the test's own, scraping with the read-only token,
// reads the same values through its query API.
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/process/ops_fixture.h"

namespace host_test {
namespace {

// Output and exit code of a shell command line.
int Shell(const std::string& command, std::string* output) {
  // The redirection at the end of the line folds the command's standard error into what popen
  // reads, so `output` receives both streams, appended to whatever it already held.
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
  // pclose waits for the command and returns its wait status. A command ended by a signal has no
  // exit code and yields -1, the same as a failed popen, so a caller that expects 0 fails in both
  // cases.
  int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class MetricsTest : public OpsServeTest {
 protected:
  // The series that no row below can predict: lingering connections, bytes
  // and time. They are checked on their own.
  static bool Unpredictable(const std::string& series) {
    // The `_count` series of the call duration is left out of this list on purpose: its value
    // follows from the number of calls and stays under the exact check, while the buckets and the
    // sum depend on timing. The audit prefix covers the whole family, whose lines a thread of
    // their own writes, possibly after the page was fetched.
    for (const char* prefix :
         {"webapi_host_connections_open", "webapi_host_answer_bytes_total",
          "webapi_host_answer_memory_bytes", "webapi_host_module_call_duration_seconds_bucket",
          "webapi_host_module_call_duration_seconds_sum", "webapi_host_audit_"}) {
      // A prefix match, because the names here come with their labels: one entry covers a
      // histogram's buckets whatever their `le` label says.
      if (series.compare(0, strlen(prefix), prefix) == 0) return true;
    }
    return false;
  }
};

// The requests differ in route, token and outcome (a success, an error code, a refusal, a handler
// that throws), so the page holds labelled series of many kinds when promtool parses it. Their
// statuses are not checked here; the table test below does that.
TEST_F(MetricsTest, PromtoolAcceptsThePage) {
  StartWithReadToken();
  const int port = server_->port();
  const std::string& full = server_->token();
  Request(port, "GET", "/healthz", "");
  Request(port, "GET", "/nope", "");
  Request(port, "POST", "/webapi", full, Body(kPair, "list", "{}"));
  Request(port, "POST", "/webapi", full, Body(kPair, "list", R"({"offset":-1})"));
  Request(port, "POST", "/webapi", read_token_, Body(kPair, "delete", "{}"));
  Request(port, "POST", "/webapi", full, Body(kPair, "delete", R"({"id":"x","id_type":"client"})"));
  Request(port, "POST", "/webapi", full, Body("Test.Host", "throw", "{}"));
  const std::string file = server_->dir() + "/page.txt";
  vorn_test::WriteFile(file, MetricsPage());
  std::string out;
  ASSERT_EQ(0, Shell(std::string(VORN_PROMTOOL) + " check metrics < " + file, &out)) << out;
  // Silence is required besides exit code 0, so a remark that promtool prints without failing
  // still fails the test. Shell has merged standard error into `out`, so it makes no difference
  // where the remark goes.
  EXPECT_EQ("", out);
}

// Each row's requests, then the page: every series moves by exactly the
// row's deltas (and the scrapes' own: one /metrics request counted and one
// connection accepted per page), every other one stays.
TEST_F(MetricsTest, EachRequestMovesItsCountersByExactlyOne) {
  StartWithReadToken();
  const int port = server_->port();
  const std::string full = server_->token();
  const std::string read = read_token_;
  const std::string pair = std::string("api=\"") + kPair + "\",";
  // The three helpers build the keys that ParseMetrics returns, and those are compared as text, so
  // the labels must stand in the page's order. requests("healthz", "GET", 200) gives
  // webapi_host_http_requests_total{method="GET",route="healthz",status="200"}.
  auto requests = [](const char* route, const char* method, int status) {
    return std::string("webapi_host_http_requests_total{method=\"") + method + "\",route=\"" +
           route + "\",status=\"" + std::to_string(status) + "\"}";
  };
  // `answer` is "success", the module's error code as text ("402", "-7"), or "failed" for a
  // handler that throws.
  auto calls = [](const std::string& api, const char* method, const char* answer) {
    return std::string("webapi_host_module_calls_total{answer=\"") + answer + "\",api=\"" + api +
           "\",method=\"" + method + "\",version=\"1\"}";
  };
  auto count = [](const std::string& api, const char* method) {
    return std::string("webapi_host_module_call_duration_seconds_count{api=\"") + api +
           "\",method=\"" + method + "\",version=\"1\"}";
  };
  const std::string accepted = "webapi_host_connections_accepted_total";
  // A series missing from `deltas` is expected to stay still, so a row has to name everything its
  // requests move. Connections are kept apart because the page's own connection is added to them
  // later.
  struct Row {
    const char* what;
    std::function<void()> send;
    std::map<std::string, double> deltas;  // besides one connection per request
    int connections;
  };
  // The returned function runs long after this call, so it captures by value. That copies the
  // token and the body, but `method` and `target` are copied as bare pointers: what they point to
  // must live until the rows have run.
  auto send = [port](const char* method, const char* target, std::string token, std::string body,
                     int status) {
    return [=] { EXPECT_EQ(status, Request(port, method, target, token, body).status); };
  };
  // A row keeps this string's c_str(), so it has to stay alive and unchanged to the end of the
  // loop over the rows.
  const std::string get_query =
      std::string("/webapi?api=") + kPair + "&version=1&method=get&id=3F2A9C10";
  // The rows run in order against one server, and its state carries over. Requests turned away
  // before a handler runs (401, 403, 404, 400) list no module call series, while a handler that
  // throws counts both as a call and in the duration count, although the client sees a 500.
  std::vector<Row> rows = {
      {"healthz", send("GET", "/healthz", "", "", 200), {{requests("healthz", "GET", 200), 1}}, 1},
      {"healthz HEAD",
       send("HEAD", "/healthz", "", "", 405),
       {{requests("healthz", "HEAD", 405), 1}},
       1},
      {"unknown path", send("GET", "/nope", "", "", 404), {{requests("none", "GET", 404), 1}}, 1},
      {"another verb", send("BREW", "/", "", "", 405), {{requests("page", "other", 405), 1}}, 1},
      {"page", send("GET", "/", "", "", 200), {{requests("page", "GET", 200), 1}}, 1},
      {"list",
       send("POST", "/webapi", full, Body(kPair, "list", "{}"), 200),
       {{requests("webapi", "POST", 200), 1},
        {calls(kPair, "list", "success"), 1},
        {count(kPair, "list"), 1}},
       1},
      {"list with a bad offset",
       send("POST", "/webapi", full, Body(kPair, "list", R"({"offset":-1})"), 200),
       {{requests("webapi", "POST", 200), 1},
        {calls(kPair, "list", "402"), 1},
        {count(kPair, "list"), 1}},
       1},
      {"get by GET, read-only",
       send("GET", get_query.c_str(), read, "", 200),
       {{requests("webapi", "GET", 200), 1},
        {calls(kPair, "get", "success"), 1},
        {count(kPair, "get"), 1}},
       1},
      {"delete, read-only",
       send("POST", "/webapi", read,
            Body(kPair, "delete", R"({"id":"Music","id_type":"sync_share"})"), 403),
       {{requests("webapi", "POST", 403), 1},
        {"webapi_host_read_only_refusals_total{" + pair + "method=\"delete\",version=\"1\"}", 1}},
       1},
      {"delete without id",
       send("POST", "/webapi", full, Body(kPair, "delete", R"({"id_type":"client"})"), 200),
       {{requests("webapi", "POST", 200), 1},
        {calls(kPair, "delete", "114"), 1},
        {count(kPair, "delete"), 1}},
       1},
      {"two deletes",
       [&] {
         // Two requests mean two connections, hence the 2 at the end of the row. Both name the
         // same id and both must count as a success. With the read-only delete and the one without
         // an id they make up the four audit lines awaited at the end of the test.
         for (int i = 0; i < 2; ++i) {
           EXPECT_EQ(200, Request(port, "POST", "/webapi", full,
                                  Body(kPair, "delete", R"({"id":"Music","id_type":"sync_share"})"))
                              .status);
         }
       },
       {{requests("webapi", "POST", 200), 2},
        {calls(kPair, "delete", "success"), 2},
        {count(kPair, "delete"), 2}},
       2},
      {"a handler that throws",
       send("POST", "/webapi", full, Body("Test.Host", "throw", "{}"), 500),
       {{requests("webapi", "POST", 500), 1},
        {calls("Test.Host", "throw", "failed"), 1},
        {count("Test.Host", "throw"), 1}},
       1},
      {"a negative code",
       send("POST", "/webapi", full, Body("Test.Host", "fail", R"({"code":-7})"), 200),
       {{requests("webapi", "POST", 200), 1},
        {calls("Test.Host", "fail", "-7"), 1},
        {count("Test.Host", "fail"), 1}},
       1},
      {"wrong token",
       send("POST", "/webapi", std::string(64, '0'), "{}", 401),
       {{requests("webapi", "POST", 401), 1}},
       1},
      {"unknown method",
       send("POST", "/webapi", full, Body(kPair, "nosuch", "{}"), 404),
       {{requests("webapi", "POST", 404), 1}},
       1},
      {"bad JSON",
       send("POST", "/webapi", full, "{", 400),
       {{requests("webapi", "POST", 400), 1}},
       1},
      {"access", send("GET", "/access", read, "", 200), {{requests("access", "GET", 200), 1}}, 1},
      {"metrics without a token",
       send("GET", "/metrics", "", "", 401),
       {{requests("metrics", "GET", 401), 1}},
       1},
  };
  // The baseline for the first row. This page cannot show its own request in the request counter,
  // so that request appears as a delta on the next page.
  std::map<std::string, double> before = ParseMetrics(MetricsPage());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.send();
    const std::string page = MetricsPage();
    std::map<std::string, double> after = ParseMetrics(page);
    std::map<std::string, double> expected = row.deltas;
    // A page counts its own connection but not yet its own request. For the healthz row this gives
    // one healthz request, one /metrics request (the previous page's) and 1 + 1 = 2 accepted
    // connections; for the two deletes it gives 2 + 1 = 3 connections.
    expected[requests("metrics", "GET", 200)] += 1;  // the page before this one
    expected[accepted] += row.connections + 1;       // ...and this one's
    // The union of the names on both pages, so that a series that first appears with this row, or
    // one that vanishes, is checked too. Just the keys matter: insert keeps the old value where a
    // name is on both pages.
    std::map<std::string, double> all = before;
    all.insert(after.begin(), after.end());
    for (const auto& series : all) {
      if (Unpredictable(series.first)) continue;
      // operator[] reads a missing series as 0 and adds it to the map. That is why the loop walks
      // the separate map `all`, not `after` or `before`, which may grow here.
      const double delta = after[series.first] - before[series.first];
      EXPECT_EQ(expected[series.first], delta) << series.first << "\n" << page;
    }
    // The page just read is the next row's baseline. Fetching a fresh one would add another
    // request and connection, and the two corrections above would no longer fit.
    before = std::move(after);
  }
  // The audit lines of the four deletes, once their thread wrote them.
  EXPECT_EQ(4, WaitForMetric("webapi_host_audit_lines_total{sink=\"log\"}", 4));
}

TEST_F(MetricsTest, OpenConnectionsAndTheBusyRefusal) {
  StartWithReadToken({"--threads", "1", "--max-queue", "0"});
  const int port = server_->port();
  const std::string full = server_->token();
  const std::string open = "webapi_host_connections_open";
  {
    RawConnection a(port), b(port), c(port);
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    EXPECT_EQ(4, WaitForMetric(open, 4));  // the three and the page's own
  }
  // The raw connections went out of scope with the block, so the gauge has to come down to the one
  // connection that fetches the page. It is polled because the server may notice the closed peers
  // a little later.
  EXPECT_EQ(1, WaitForMetric(open, 1));

  // One handler, no queue: while it sleeps, a call is turned away. (The
  // sleeper itself may be turned away by an echo first: it tries again.)
  int sleeper_refused = 0;
  // The thread tries up to 100 times until its sleep gets the handler, and counts the refusals on
  // the way, since they land in the same counters as the echo's refusal checked below.
  std::thread sleeper([&] {
    for (int i = 0; i < 100; ++i) {
      int status =
          Request(port, "POST", "/webapi", full, Body("Test.Host", "sleep", R"({"ms":1500})"))
              .status;
      if (status != 503) {
        EXPECT_EQ(200, status);
        break;
      }
      ++sleeper_refused;
    }
  });
  int answered = 0;
  bool refused = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!refused && std::chrono::steady_clock::now() < until) {
    // The pause leaves the single handler idle between echoes, so the sleeper can get in. Its 1500
    // ms then span many of these rounds, and one of them meets the busy handler.
    usleep(5000);
    Reply r = Request(port, "POST", "/webapi", full, Body("Test.Host", "echo", "{}"));
    // The loop ends at the first 503, so the echoes add exactly one refusal to those the sleeper
    // met.
    refused = r.status == 503;
    if (refused) {
      EXPECT_NE(std::string::npos, r.head.find("Retry-After: 1"));
      // Liveness does not wait for a handler.
      EXPECT_EQ(200, Request(port, "GET", "/healthz", "").status);
    } else {
      EXPECT_EQ(200, r.status);
      ++answered;
    }
  }
  // Joined before the assertion, because leaving the test with a joinable thread would terminate
  // the program. The join also makes it sound to read sleeper_refused, a plain int that the thread
  // wrote.
  sleeper.join();
  ASSERT_TRUE(refused);
  std::map<std::string, double> m = ParseMetrics(MetricsPage());
  // If the sleeper was turned away twice before it got in, both this counter and the 503 series
  // must read 2 + 1 = 3. The module call counters below must not include those three, because no
  // handler ran for them.
  EXPECT_EQ(sleeper_refused + 1, m["webapi_host_busy_refusals_total"]);
  EXPECT_EQ(sleeper_refused + 1,
            m["webapi_host_http_requests_total{method=\"POST\",route=\"webapi\",status=\"503\"}"]);
  EXPECT_EQ(answered, m["webapi_host_module_calls_total{answer=\"success\",api=\"Test.Host\","
                        "method=\"echo\",version=\"1\"}"]);
  EXPECT_EQ(1, m["webapi_host_module_calls_total{answer=\"success\",api=\"Test.Host\",method="
                 "\"sleep\",version=\"1\"}"]);
  EXPECT_EQ(0, m["webapi_host_queue_depth"]);
}

// The queue's depth while calls wait, and the bytes of answers: exactly
// the bytes the client read.
TEST_F(MetricsTest, QueueDepthAndAnswerBytes) {
  StartWithReadToken({"--threads", "1", "--max-queue", "4"});
  const int port = server_->port();
  const std::string full = server_->token();
  // Three sleeps on one handler: whichever runs first, two wait.
  std::vector<std::thread> calls;
  // A queue of 4 has room for the two that wait, so none of the three is refused. The threads hold
  // references to `port` and `full`, which is fine because they are joined within the test.
  for (int i = 0; i < 3; ++i) {
    calls.emplace_back([&] {
      EXPECT_EQ(200,
                Request(port, "POST", "/webapi", full, Body("Test.Host", "sleep", R"({"ms":800})"))
                    .status);
    });
  }
  EXPECT_EQ(2, WaitForMetric("webapi_host_queue_depth", 2));
  for (std::thread& t : calls) t.join();
  EXPECT_EQ(0, WaitForMetric("webapi_host_queue_depth", 0));

  const std::string bytes = "webapi_host_answer_bytes_total";
  Reply first = Request(port, "GET", "/metrics", full);
  // The total on a page cannot include that page's own answer, so the difference between the two
  // pages is the first page plus the health answer. Each 4 is the blank line (CR LF CR LF) between
  // head and body, which Reply keeps in neither. Heads of 150 and 120 bytes with bodies of 5000
  // and 3 would give 154 + 5000 + 124 + 3 = 5281.
  const double before = ParseMetrics(first.body)[bytes];
  Reply health = Request(port, "GET", "/healthz", "");
  Reply second = Request(port, "GET", "/metrics", full);
  // The first page's own answer and the health answer came in between.
  EXPECT_EQ(before + first.head.size() + 4 + first.body.size() + health.head.size() + 4 +
                health.body.size(),
            ParseMetrics(second.body)[bytes]);
}

// The address leaves the port at 0, so bind makes the kernel pick a free one and getsockname tells
// which. The socket is closed again so that another process can bind the number. If a call fails
// the result is 0.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// A Prometheus server of the test's own, on loopback, in a temporary
// directory, for a bounded time, killed at the end.
class Prometheus {
 public:
  // Returns as soon as the process is forked, without waiting until it serves; the polling in
  // WaitFor covers the start-up. The configuration has to be on disk before the fork, and it names
  // the token's file, not the token. Scraping each second lets the counters show up well within
  // WaitFor's limit.
  Prometheus(const std::string& dir, int target, const std::string& token_file)
      : dir_(dir), port_(FreePort()) {
    vorn_test::WriteFile(dir + "/prometheus.yml",
                         "global:\n"
                         "  scrape_interval: 1s\n"
                         "  scrape_timeout: 1s\n"
                         "scrape_configs:\n"
                         "  - job_name: webapi-host\n"
                         "    authorization:\n"
                         "      type: Bearer\n"
                         "      credentials_file: " +
                             token_file +
                             "\n"
                             "    static_configs:\n"
                             "      - targets: ['127.0.0.1:" +
                             std::to_string(target) + "']\n");
    pid_ = fork();
    if (pid_ == 0) {
      int out = open((dir + "/prometheus.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(out, 2);
      const std::string config = "--config.file=" + dir + "/prometheus.yml";
      const std::string data = "--storage.tsdb.path=" + dir + "/data";
      const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port_);
      execl(VORN_PROMETHEUS, VORN_PROMETHEUS, config.c_str(), data.c_str(), listen.c_str(),
            "--log.level=warn", static_cast<char*>(nullptr));
      // Reached when execl failed. _exit leaves without running the destructors and exit handlers
      // that the child copied from the test process.
      _exit(121);
    }
  }
  ~Prometheus() {
    // A failed fork leaves -1 here, and kill(-1, ...) would signal every process the user may
    // signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Waits up to 1000 times 10 ms, about 10 s, for a clean end. WNOHANG returns 0 while the child
    // still runs, so the loop stops once the child has been reaped.
    for (int i = 0; i < 1000 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(10000);
    // After a reap in the loop this call returns -1, since the child no longer exists, and the
    // kill is skipped. A 0 means it ignored SIGTERM for the whole wait; then it is killed and
    // reaped with a blocking wait.
    if (waitpid(pid_, nullptr, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // The value of the one sample that `query` selects now, or "".
  std::string Query(const std::string& query) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(5, 0);
    auto res = client.Get("/api/v1/query", httplib::Params{{"query", query}}, httplib::Headers{});
    // A server that is not up yet looks the same as one that rejects the query: both give "",
    // which WaitFor treats as not there yet.
    if (!res || res->status != 200) return "";
    Json::Value v = vorn_test::ParseJson(res->body);
    const Json::Value& result = v["data"]["result"];
    if (!result.isArray() || result.size() != 1) return "";
    // Prometheus answers a sample as a pair of timestamp and value, with the value as a string.
    // That is why the tests compare with "3" and not with a number.
    return result[0]["value"][1].asString();
  }
  // Polls `query` until it answers `value` (60 s at most); the last answer.
  std::string WaitFor(const std::string& query, const std::string& value) {
    std::string seen;
    // 300 rounds with 200 ms of sleep make the 60 s. The match is exact, so a counter that has
    // passed the awaited value runs the full time, and the caller's EXPECT_EQ then shows the last
    // value seen.
    for (int i = 0; i < 300; ++i) {
      seen = Query(query);
      if (seen == value) break;
      usleep(200000);
    }
    return seen;
  }
  std::string Log() const { return vorn_test::ReadFile(dir_ + "/prometheus.log"); }

 private:
  std::string dir_;
  int port_;
  pid_t pid_ = -1;
};

TEST_F(MetricsTest, APrometheusServerScrapesItWithTheReadOnlyToken) {
  StartWithReadToken();
  const int port = server_->port();
  // All counted requests are sent before Prometheus starts, so these counters no longer move while
  // it scrapes, and an exact value can be awaited however many scrapes it takes.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(200, Request(port, "GET", "/healthz", "").status);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(200,
              Request(port, "POST", "/webapi", server_->token(), Body(kPair, "list", "{}")).status);
  }
  EXPECT_EQ(403, Request(port, "POST", "/webapi", read_token_, Body(kPair, "delete", "{}")).status);
  // Declared before `prometheus` and so destroyed after it: the process is gone before the
  // directory with its configuration, log and data goes away.
  vorn_test::TempDir dir;
  Prometheus prometheus(dir.path(), port, read_token_file_);
  // `up` is 1 after a successful scrape, so this shows that the read-only token was accepted and
  // the page was parsed. It comes first because the later queries depend on it, and its failure
  // prints the log of Prometheus.
  EXPECT_EQ("1", prometheus.WaitFor("up{job=\"webapi-host\"}", "1")) << prometheus.Log();
  EXPECT_EQ(
      "3",
      prometheus.WaitFor(
          "webapi_host_http_requests_total{route=\"healthz\",method=\"GET\",status=\"200\"}", "3"));
  // Here the labels may come in any order and `version` may be left out, since PromQL matches by
  // label and not by text. The selector still has to hit a single series, or Query returns "".
  EXPECT_EQ("2", prometheus.WaitFor(std::string("webapi_host_module_calls_total{api=\"") + kPair +
                                        "\",method=\"list\",answer=\"success\"}",
                                    "2"));
  EXPECT_EQ(
      "2", prometheus.WaitFor(std::string("webapi_host_module_call_duration_seconds_count{api=\"") +
                                  kPair + "\",method=\"list\"}",
                              "2"));
  EXPECT_EQ("1",
            prometheus.WaitFor("webapi_host_read_only_refusals_total{method=\"delete\"}", "1"));
  // Its scrapes are there too, answered to the read-only token.
  EXPECT_EQ("1", prometheus.WaitFor("count(webapi_host_http_requests_total{route=\"metrics\","
                                    "method=\"GET\",status=\"200\"})",
                                    "1"));
}

}  // namespace
}  // namespace host_test

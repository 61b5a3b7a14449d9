// The operator features of `webapi-host serve` against the real server:
// what each token may do on each route, the audit line of every delete
// (to the log, and to a journal socket of the test's own), and readiness
// through a notification socket of the test's own.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host/core/json_text.h"
#include "host/process/ops_fixture.h"
#include "testkit/isolation.h"

namespace host_test {
namespace {

class OpsTest : public OpsServeTest {};

// Every route and method with no token, a wrong one, the read-only token
// and the full token.
TEST_F(OpsTest, EachTokenOnEachRoute) {
  StartWithReadToken();
  const std::string full = server_->token();
  const std::string wrong(64, '0');
  // Ends in `method=`, so a case appends the method name and any further parameters directly.
  const std::string q = std::string("/webapi?api=") + kPair + "&version=1&method=";
  // The four statuses stand in the order of the `tokens` array below. For the delete by POST, 401,
  // 401, 403, 200 means refused with no token and with a wrong one, forbidden to the read-only
  // token, and done with the full token.
  struct {
    const char* what;
    std::string method;
    std::string target;
    std::string body;
    int none, bad, read, all;  // statuses: no token, wrong, read-only, full
    const char* read_body;     // part of the read-only token's answer, or nullptr
  } cases[] = {
      {"healthz", "GET", "/healthz", "", 200, 200, 200, 200, "ok\n"},
      {"healthz HEAD", "HEAD", "/healthz", "", 405, 405, 405, 405, nullptr},
      {"metrics", "GET", "/metrics", "", 401, 401, 200, 200, "# TYPE webapi_host_"},
      {"metrics POST", "POST", "/metrics", "{}", 405, 405, 405, 405, nullptr},
      {"access", "GET", "/access", "", 401, 401, 200, 200,
       R"({"success":true,"data":{"access":"read-only"}})"},
      {"audit", "GET", "/audit", "", 401, 401, 200, 200, R"("unpairings":[)"},
      {"audit POST", "POST", "/audit", "{}", 405, 405, 405, 405, nullptr},
      {"list POST", "POST", "/webapi", Body(kPair, "list", R"({"limit":0})"), 401, 401, 200, 200,
       R"({"success":true,"data":{"total":4}})"},
      {"get GET", "GET", q + "get&id=3F2A9C10", "", 401, 401, 200, 200, "alice-laptop"},
      {"delete POST", "POST", "/webapi",
       Body(kPair, "delete", R"({"id":"Scratch","id_type":"sync_share"})"), 401, 401, 403, 200,
       R"({"success":false,"error":{"message":"this token is read-only: delete needs the full token"}})"},
      {"delete GET", "GET", q + "delete&id=Scratch&id_type=sync_share", "", 401, 401, 403, 200,
       "read-only"},
      {"another module's method", "POST", "/webapi", Body("Test.Host", "echo", "{}"), 401, 401, 403,
       200, "echo needs the full token"},
      {"unknown method", "POST", "/webapi", Body(kPair, "nosuch", "{}"), 401, 401, 404, 404,
       nullptr},
      {"page", "GET", "/", "", 200, 200, 200, 200, nullptr},
  };
  // The rows share one server, so their order matters: the listing, which expects a total of 4,
  // stands before the rows whose full-token calls delete something.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tokens[] = {"", wrong, read_token_, full};
    const int statuses[] = {c.none, c.bad, c.read, c.all};
    for (int t = 0; t < 4; ++t) {
      SCOPED_TRACE(t);
      Reply r = Request(server_->port(), c.method, c.target, tokens[t], c.body);
      EXPECT_EQ(statuses[t], r.status) << r.head << "\n" << r.body;
      // Index 2 is the read-only token, the one whose answers differ most from row to row.
      // `read_body` is looked for as a part, so a row may give a whole answer or just the telling
      // words.
      if (t == 2 && c.read_body != nullptr) {
        EXPECT_NE(std::string::npos, r.body.find(c.read_body)) << r.body;
      }
      // Applies to refusals as much as to successes: a 401 or 405 must carry the header too. The
      // page at "/" is the one target exempt from the check.
      if (c.target != "/") {
        EXPECT_NE(std::string::npos, r.head.find("Cache-Control: no-store")) << r.head;
      }
    }
  }
  Reply mine = Request(server_->port(), "GET", "/access", full);
  EXPECT_EQ(R"({"success":true,"data":{"access":"full"}})"
            "\n",
            mine.body);
  EXPECT_NE(std::string::npos, mine.head.find("Content-Type: application/json"));
  EXPECT_EQ(1, EchoCount()) << "echo ran once, for the full token";
}

TEST_F(OpsTest, AReadOnlyDeleteChangesNothing) {
  StartWithReadToken();
  // The registry is compared as a whole file, so an edit to an unrelated entry would be noticed as
  // well.
  const std::string before = vorn_test::ReadFile(vorn_test::kRegistryPath);
  const std::string body = Body(kPair, "delete", R"({"id":["7B41D0E5"],"id_type":"client"})");
  EXPECT_EQ(403, Request(server_->port(), "POST", "/webapi", read_token_, body).status);
  EXPECT_EQ(before, vorn_test::ReadFile(vorn_test::kRegistryPath));
  // The control: the very same body with the full token does change the file. Without it the test
  // would also pass if the request were one that changes nothing for anybody.
  EXPECT_EQ(200, Request(server_->port(), "POST", "/webapi", server_->token(), body).status);
  EXPECT_NE(before, vorn_test::ReadFile(vorn_test::kRegistryPath));
}

TEST_F(OpsTest, ReadTokenFileIsCheckedLikeTheTokenFile) {
  // This server is never started. It just lends a directory, which has to exist until the last
  // case has run.
  HostServer scratch;
  const std::string dir = scratch.dir();
  const std::string token = "5f0e3a9c7b21d4e8a6c0f9b3e2d17a45";
  vorn_test::WriteFile(dir + "/full", token + "\n");
  chmod((dir + "/full").c_str(), 0600);
  vorn_test::WriteFile(dir + "/same", token + "\n");
  // The good files get mode 0600, so that each case is refused for the reason it names: /same for
  // its content and not for its mode. /loose is the reverse, with a different token but a mode
  // that the group can read.
  chmod((dir + "/same").c_str(), 0600);
  vorn_test::WriteFile(dir + "/loose", "0123456789abcdef0123456789abcdef\n");
  chmod((dir + "/loose").c_str(), 0640);
  // The link leads to the full token's file, so two complaints would fit. The case expects the one
  // about the symbolic link, which pins down which check speaks first.
  symlink((dir + "/full").c_str(), (dir + "/link").c_str());
  // `part` is the piece of the error message that tells the cases apart. The last path lies in a
  // directory that does not exist, so the host cannot create the file there.
  struct {
    std::string read_file;
    const char* part;
  } cases[] = {
      {dir + "/full", "names the same file as --token-file"},
      {dir + "/same", "holds the full token"},
      {dir + "/loose", "can be read or written by group or others (mode 0640)"},
      {dir + "/link", "is a symbolic link"},
      {dir + "/none/x", "cannot create token file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    std::vector<std::string> args = ModuleArgs();
    args.insert(args.end(), {"serve", "--listen", "127.0.0.1:0", "--token-file", dir + "/full",
                             "--read-token-file", c.read_file});
    RunResult r = RunHost(args);
    // A bad token file has to stop the host before it serves: exit code 2, the reason on standard
    // error and no "listening" on standard output. RunHost needs the process to end by itself to
    // have an exit code to report.
    EXPECT_EQ(2, r.exit_code);
    EXPECT_NE(std::string::npos, r.err.find(c.part)) << r.err;
    EXPECT_EQ(std::string::npos, r.out.find("listening")) << r.out;
    // The message may name the file but must not quote the token in it.
    EXPECT_EQ(std::string::npos, r.err.find(token));
  }
}

// One audit line per delete that reached a handler or was refused to the
// read-only token, in order, exactly as documented.
TEST_F(OpsTest, AuditLinesForEachOutcomeAndHostileIds) {
  StartWithReadToken();
  const std::string full = server_->token();
  const int port = server_->port();
  auto post = [&](const std::string& token, const std::string& body) {
    return Request(port, "POST", "/webapi", token, body).status;
  };
  const std::string head = "delete peer=127.0.0.1 token=";
  // Grows beside the requests, one entry for each call that must be audited, in the order sent. It
  // is compared as a whole with the log at the end, so a call that must not be audited is tested
  // by adding nothing here.
  std::vector<std::string> expected;

  EXPECT_EQ(200, post(full, Body(kPair, "delete", R"({"id":"Music","id_type":"sync_share"})")));
  expected.push_back(head + "full api=" + kPair +
                     R"(/1 status=200 outcome=success part=1/1 id_type="sync_share" id="Music")");
  // A missing id is written as a bare `-`. A string would stand in quotes, so an id that really is
  // "-" cannot be mistaken for a missing one.
  EXPECT_EQ(200, post(full, Body(kPair, "delete", R"({"id_type":"client"})")));
  expected.push_back(head + "full api=" + kPair +
                     R"(/1 status=200 outcome=error:114 part=1/1 id_type="client" id=-)");
  // Values keep their JSON type in the line: the number 5 has no quotes, the text "5" would have
  // them.
  EXPECT_EQ(200, post(full, Body(kPair, "delete", R"({"id":5,"id_type":"client"})")));
  expected.push_back(head + "full api=" + kPair +
                     R"(/1 status=200 outcome=error:401 part=1/1 id_type="client" id=5)");
  // Refused because of the token, before any handler looks at the parameters, yet audited with
  // them. The `id_type` is a number here to show that it is written down as it came.
  EXPECT_EQ(403, post(read_token_, Body(kPair, "delete", R"({"id":["Photos"],"id_type":1})")));
  expected.push_back(head + "read-only api=" + kPair +
                     R"(/1 status=403 outcome=refused:read-only part=1/1 id_type=1 id=["Photos"])");
  // The audit is not tied to one module: a method named delete of the test module gets its line
  // too, with outcome=failed because the handler ended in a 500.
  EXPECT_EQ(500, post(full, Body("Test.Host", "delete", R"({"id":"x"})")));
  expected.push_back(head +
                     R"(full api=Test.Host/1 status=500 outcome=failed part=1/1 id_type=- id="x")");
  // IDs that try to end the line, fake a field or a second line, or are
  // not text: each stays inside its quotes.
  EXPECT_EQ(
      200,
      post(
          full,
          Body(
              kPair, "delete",
              R"({"id":["a\r\nwebapi-host: audit delete outcome=success","\u0000nul","q\"uote\\",{"k":"v"}],"id_type":"sync_share\n"})")));
  // In these raw strings the backslashes are the characters expected in the log. The line break in
  // the id comes out as the four characters \r\n, the NUL as \x00, and the object as its JSON text
  // inside quotes, so the whole entry stays one line.
  expected.push_back(
      head + "full api=" + kPair +
      R"(/1 status=200 outcome=success part=1/1 id_type="sync_share\n" )"
      R"(id=["a\r\nwebapi-host: audit delete outcome=success","\x00nul","q\"uote\\",{\"k\":\"v\"}])");
  // Bytes that are not UTF-8, through a query.
  Reply r = Request(port, "GET",
                    std::string("/webapi?api=") + kPair +
                        "&version=1&method=delete&id_type=sync_share&id=%FF%C3%A4%E2%82",
                    full);
  EXPECT_EQ(200, r.status);
  // The id is the bytes FF, C3 A4, E2 82. FF cannot occur in UTF-8 and becomes \xff, C3 A4 is a
  // complete character and stays as it is, and E2 82 is a three-byte character cut short, so both
  // of its bytes are escaped.
  expected.push_back(head + "full api=" + kPair +
                     "/1 status=200 outcome=success part=1/1 id_type=\"sync_share\" "
                     "id=\"\\xff\xc3\xa4\\xe2\\x82\"");
  // What reads is not audited; a delete that no module answers neither.
  EXPECT_EQ(200, post(read_token_, Body(kPair, "list", "{}")));
  EXPECT_EQ(404, post(full, Body("No.Such", "delete", "{}")));
  // A registry that cannot be read: the module's own error code.
  vorn_test::WriteFile(vorn_test::kRegistryPath, "not a section file\n");
  // Sent last, because the registry file has just been overwritten and the deletes above expect a
  // success from it. The HTTP status stays 200: the error is the module's answer, and the audit
  // line carries its code.
  EXPECT_EQ(200, post(full, Body(kPair, "delete", R"({"id":"Music","id_type":"sync_share"})")));
  expected.push_back(head + "full api=" + kPair +
                     R"(/1 status=200 outcome=error:709 part=1/1 id_type="sync_share" id="Music")");

  // The answers can arrive before the audit lines are written, so the count is awaited first.
  // Eight calls were added to `expected`, so the counter must reach 8.
  EXPECT_EQ(double(expected.size()),
            WaitForMetric("webapi_host_audit_lines_total{sink=\"log\"}", expected.size()));
  EXPECT_EQ(0, ParseMetrics(MetricsPage())["webapi_host_audit_lines_dropped_total"]);
  // The same calls in GET /audit, newest first, for either token.
  Reply recent = Request(port, "GET", "/audit", read_token_);
  EXPECT_EQ(200, recent.status);
  Json::Value answer;
  ASSERT_EQ(webapi_host::JsonParse::kOk, webapi_host::ParseJson(recent.body, &answer))
      << recent.body;
  const Json::Value& kept = answer["data"]["unpairings"];
  // An assertion, since the fixed indexes below need all eight entries. The order is the reverse
  // of `expected`: kept[0] is the 709 error sent last, kept[4] the read-only refusal and kept[7]
  // the first delete of Music.
  ASSERT_EQ(expected.size(), kept.size()) << recent.body;
  EXPECT_EQ("error:709", kept[0]["outcome"].asString());
  EXPECT_EQ("Music", kept[0]["ids"][0].asString());
  // After parsing, the JSON answer gives back the original characters, here a real newline, where
  // the log line shows an escape. An id that is not a string, such as the object or the number 5,
  // arrives as text, and a missing id as an empty list.
  EXPECT_EQ("sync_share\n", kept[2]["id_type"].asString());
  EXPECT_EQ("a\r\nwebapi-host: audit delete outcome=success", kept[2]["ids"][0].asString());
  EXPECT_EQ(R"({"k":"v"})", kept[2]["ids"][3].asString());
  EXPECT_EQ("refused:read-only", kept[4]["outcome"].asString());
  EXPECT_EQ("read-only", kept[4]["token"].asString());
  EXPECT_EQ(403, kept[4]["status"].asInt());
  EXPECT_TRUE(kept[5]["ids"].size() == 1 && kept[5]["ids"][0] == "5");
  EXPECT_TRUE(kept[6]["ids"].empty() && kept[6]["id_type"] == "client");
  EXPECT_EQ("127.0.0.1", kept[7]["peer"].asString());
  EXPECT_EQ("full", kept[7]["token"].asString());
  // The bound fits a time in milliseconds since the Unix epoch; a count of seconds would be about
  // a thousand times smaller and fail.
  EXPECT_GT(kept[7]["time"].asInt64(), 1700000000000LL);
  // The server is stopped before its output is read, so the log is complete and the comparison
  // also catches a line too many.
  ASSERT_EQ(0, server_->Stop());
  const std::string log = server_->Stderr();
  EXPECT_EQ(expected, AuditLinesOf(log)) << log;
  server_.reset();
}

// A journal socket of the test's own at the journal's path, in the test's
// mount namespace: the lines arrive there with their fields, and a journal
// that is gone sends them to the log instead, counted.
TEST_F(OpsTest, AuditLinesGoToTheJournalWithFields) {
  // An empty file system over /run hides what the machine has there, so the directories and the
  // socket below can be made at the journal's real path. The mount must come before them.
  ASSERT_EQ(0, mount("vorn-test-run", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"));
  // A guard object, because a failed ASSERT returns from the middle of the test and /run has to be
  // uncovered then too. MNT_DETACH works even while something below /run is still in use.
  struct Unmount {
    ~Unmount() { umount2("/run", MNT_DETACH); }
  } unmount;
  ASSERT_EQ(0, mkdir("/run/systemd", 0755));
  ASSERT_EQ(0, mkdir("/run/systemd/journal", 0755));
  const char kSocket[] = "/run/systemd/journal/socket";
  // A datagram socket, so one recv below yields one whole entry. Close-on-exec keeps the
  // descriptor out of the server: a copy there would keep the socket open after the test closes
  // its own.
  int journal = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(journal, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, kSocket);
  ASSERT_EQ(0, bind(journal, reinterpret_cast<sockaddr*>(&addr), sizeof addr));

  // The child's standard error is a file whose device and inode
  // JOURNAL_STREAM names, as systemd sets it for a service.
  server_.reset(new HostServer());
  const std::string err_path = server_->dir() + "/journal-stream";
  int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(err_fd, 0);
  struct stat st;
  ASSERT_EQ(0, fstat(err_fd, &st));
  // The format is device and inode in decimal with a colon between them, such as 2049:131. It has
  // to describe the very file handed over as standard error, hence the fstat on that descriptor.
  const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  setenv("JOURNAL_STREAM", stream.c_str(), 1);
  server_->UseStderr(err_fd);
  std::string error;
  const bool started = server_->Start(ModuleArgs(), &error);
  // The variable is set in the test process just for the child to inherit. It is removed before
  // the assertion, which may return, so that servers started later do not see it.
  unsetenv("JOURNAL_STREAM");
  close(err_fd);
  ASSERT_TRUE(started) << error;

  const std::string body =
      Body(kPair, "delete", R"({"id":["Music","a\nb"],"id_type":"sync_share"})");
  EXPECT_EQ(200, Request(server_->port(), "POST", "/webapi", server_->token(), body).status);
  pollfd p{journal, POLLIN, 0};
  // Waits up to 10 s, so a missing entry fails here instead of leaving recv blocked for good.
  ASSERT_EQ(1, poll(&p, 1, 10000)) << "no journal entry";
  char buf[65536];
  ssize_t n = recv(journal, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  std::map<std::string, std::string> fields;
  std::string entry(buf, static_cast<size_t>(n));
  // Splits the entry into NAME=value lines, cutting at the first '=' since a value such as MESSAGE
  // contains more of them. With "PRIORITY=5\n" the newline is found at 10 and the next field
  // starts at 11. A last field without a newline runs to the end of the entry. The journal's
  // binary form, used for values with a newline, has no '=' after the name; the escaped id must
  // not need it.
  for (size_t at = 0; at < entry.size();) {
    size_t nl = entry.find('\n', at);
    if (nl == std::string::npos) nl = entry.size();
    std::string field = entry.substr(at, nl - at);
    size_t eq = field.find('=');
    ASSERT_NE(std::string::npos, eq) << "a field in the binary form: " << field;
    fields[field.substr(0, eq)] = field.substr(eq + 1);
    at = nl + 1;
  }
  const std::string ids = R"(["Music","a\nb"])";
  EXPECT_EQ(std::string("audit delete peer=127.0.0.1 token=full api=") + kPair +
                "/1 status=200 outcome=success part=1/1 id_type=\"sync_share\" id=" + ids,
            fields["MESSAGE"]);
  // Syslog level 5, notice.
  EXPECT_EQ("5", fields["PRIORITY"]);
  EXPECT_EQ("59f3f6ba9b284f51a61bfe2287ca6774", fields["MESSAGE_ID"]);
  EXPECT_EQ("127.0.0.1", fields["WEBAPI_AUDIT_PEER"]);
  EXPECT_EQ("full", fields["WEBAPI_AUDIT_TOKEN"]);
  EXPECT_EQ(std::string(kPair) + "/1", fields["WEBAPI_AUDIT_API"]);
  EXPECT_EQ("200", fields["WEBAPI_AUDIT_STATUS"]);
  EXPECT_EQ("success", fields["WEBAPI_AUDIT_OUTCOME"]);
  EXPECT_EQ("1/1", fields["WEBAPI_AUDIT_PART"]);
  EXPECT_EQ("\"sync_share\"", fields["WEBAPI_AUDIT_ID_TYPE"]);
  EXPECT_EQ(ids, fields["WEBAPI_AUDIT_ID"]);

  // The journal goes away: the next line goes to the log, counted.
  close(journal);
  // With the descriptor closed and the path removed, the server's next send has nowhere to go,
  // which sets off the fallback to the log.
  unlink(kSocket);
  EXPECT_EQ(200, Request(server_->port(), "POST", "/webapi", server_->token(), body).status);
  EXPECT_EQ(1, WaitForMetric("webapi_host_audit_lines_total{sink=\"log\"}", 1));
  // The entry that got through remains the journal's only one. The second delete counts as one
  // journal failure and one log line, and not as dropped.
  std::map<std::string, double> m = ParseMetrics(MetricsPage());
  EXPECT_EQ(1, m["webapi_host_audit_lines_total{sink=\"journal\"}"]);
  EXPECT_EQ(1, m["webapi_host_audit_journal_failures_total"]);
  EXPECT_EQ(0, m["webapi_host_audit_lines_dropped_total"]);
  ASSERT_EQ(0, server_->Stop());
  // Read from the file and not through the server object, because standard error was handed over
  // to that file.
  const std::vector<std::string> logged = AuditLinesOf(vorn_test::ReadFile(err_path));
  ASSERT_EQ(1u, logged.size());
  // The journal's MESSAGE starts with "audit ", six characters, which the lines from AuditLinesOf
  // lack. From there on both sinks must hold the same text, since the two requests had the same
  // body.
  EXPECT_EQ(fields["MESSAGE"].substr(6), logged[0]);
  server_.reset();
}

// The test is the service manager: READY=1 comes only once the port takes
// connections, STOPPING=1 as soon as SIGTERM arrives, before the exit.
TEST_F(OpsTest, ReadinessThroughTheNotifySocket) {
  HostServer scratch;
  const std::string path = scratch.dir() + "/notify";
  int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(notify, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(0, bind(notify, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  // Takes one datagram, or gives an empty string if none comes within `ms`. The same helper
  // therefore serves to wait for a message and to show that there is none.
  auto receive = [&](int ms) {
    pollfd p{notify, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return std::string();
    char buf[4096];
    ssize_t n = recv(notify, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };

  // READY=1 is waited for beside the start, and the port it names is
  // connected to the moment it arrives.
  std::string ready;
  bool accepted = false;
  // Runs beside Start so that the connection is tried when the message arrives, not after Start
  // has returned, by which time the port could have opened late unnoticed. The 30 s limit lets the
  // thread end even if the server never reports.
  std::thread manager([&] {
    ready = receive(30000);
    const std::string status = "STATUS=listening on http://127.0.0.1:";
    size_t at = ready.find(status);
    // atoi stops at the first character that is no digit, so "41234/webapi" gives 41234. If the
    // text is missing, `accepted` stays false and the expectation below fails.
    if (at != std::string::npos)
      accepted = RawConnection(atoi(ready.c_str() + at + status.size())).ok();
  });
  setenv("NOTIFY_SOCKET", path.c_str(), 1);
  server_.reset(new HostServer());
  std::string error;
  const bool started = server_->Start(ModuleArgs(), &error);
  unsetenv("NOTIFY_SOCKET");
  // Joined before the assertion, since returning with a joinable thread would terminate the
  // program. After it, `ready` and `accepted` can be read without a race.
  manager.join();
  ASSERT_TRUE(started) << error;
  const std::string url = "listening on http://127.0.0.1:" + std::to_string(server_->port());
  EXPECT_EQ("READY=1\nSTATUS=" + url + "/webapi", ready);
  EXPECT_TRUE(accepted) << "READY=1 came before the port took connections";
  EXPECT_EQ(200, Request(server_->port(), "GET", "/healthz", "").status);
  EXPECT_EQ("", receive(100)) << "one READY=1 only";

  // The signal is sent directly, so the notification can be received as a step of its own. Stop
  // then follows to collect the exit code, which must be 0.
  kill(server_->pid(), SIGTERM);
  EXPECT_EQ("STOPPING=1", receive(10000));
  EXPECT_EQ(0, server_->Stop());
  server_.reset();
  close(notify);

  // Without NOTIFY_SOCKET nothing is sent, and the server runs as ever.
  StartServer();
  EXPECT_EQ(200, Request(server_->port(), "GET", "/healthz", "").status);
}

}  // namespace
}  // namespace host_test

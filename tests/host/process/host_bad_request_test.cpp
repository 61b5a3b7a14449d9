// Malformed and oversized requests get their 4xx (or 500 for a faulty
// handler) with a JSON message, and the server keeps serving.
#include <signal.h>

#include <string>
#include <vector>

#include "host/process/host_fixture.h"

namespace host_test {
namespace {

// Sends requests that are wrong in one respect and checks the exact status and JSON error, then
// usually makes a good call to show that the same server still works. The tables run from requests
// that cannot be parsed, through missing or mistyped fields, to unknown names and failing
// handlers. Tests that need control over timing or headers write raw bytes to a connection, while
// the rest use the fixture's Post and Get. The echo count tells whether a refused request ran a
// handler after all.
class BadRequestTest : public HostServeTest {
 protected:
  // The server still answers a good request.
  void ExpectStillServing() {
    // The call reads a stored client and the whole body is compared, so the server must still
    // reach its data and not merely answer.
    HttpAnswer a =
        PostCall("VORN.TEV.Server.Pair", 1, "get", vorn_test::ParseJson(R"({"id":"7B41D0E5"})"));
    EXPECT_EQ(200, a.status);
    EXPECT_EQ(R"({"success":true,"data":{"clients":[{"id":"7B41D0E5","name":"Build server"}]}})",
              a.body);
  }
  // The whole body is compared, so `message` must be given as it stands inside the JSON, with
  // quotes escaped. The ASSERT leaves only this helper; the calling test goes on to its next step.
  void ExpectFault(const HttpAnswer& a, int status, const std::string& message) {
    ASSERT_TRUE(a.ok) << "no response";
    EXPECT_EQ(status, a.status) << a.body;
    EXPECT_EQ(R"({"success":false,"error":{"message":")" + message + "\"}}", a.body);
  }
};

// Deep(3) gives "[[[]]]". The brackets balance, so the text is valid JSON and only its depth can
// be the reason for a refusal.
std::string Deep(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(BadRequestTest, MalformedPostBodies) {
  StartServer();
  // Some values look harmless but are chosen with care. Version 4294967297 is 2^32 + 1 and would
  // turn into 1 if cut to 32 bits, and 1.0 is refused although it equals 1. The 200000 open
  // brackets are never closed, yet the answer must speak of depth and not of invalid JSON.
  struct {
    std::string body;
    int status;
    const char* message;
  } cases[] = {
      {"not json", 400, "request body is not valid JSON"},
      {"", 400, "request body is not valid JSON"},
      {R"({"api":"x","version":1,"method":"y"} trailing)", 400, "request body is not valid JSON"},
      {R"({"api":"a","api":"b","version":1,"method":"list"})", 400,
       "request body is not valid JSON"},
      {"[1,2]", 400, "request body is not a JSON object"},
      {R"({"version":1,"method":"list"})", 400, R"(\"api\" is missing or not a string)"},
      {R"({"api":7,"version":1,"method":"list"})", 400, R"(\"api\" is missing or not a string)"},
      {R"({"api":"VORN.TEV.Server.Pair","version":"1","method":"list"})", 400,
       R"(\"version\" is missing or not an integer)"},
      {R"({"api":"VORN.TEV.Server.Pair","version":1.0,"method":"list"})", 400,
       R"(\"version\" is missing or not an integer)"},
      {R"({"api":"VORN.TEV.Server.Pair","version":4294967297,"method":"list"})", 400,
       R"(\"version\" is missing or not an integer)"},
      {R"({"api":"VORN.TEV.Server.Pair","method":"list"})", 400,
       R"(\"version\" is missing or not an integer)"},
      {R"({"api":"VORN.TEV.Server.Pair","version":1,"method":["list"]})", 400,
       R"(\"method\" is missing or not a string)"},
      {R"({"api":"VORN.TEV.Server.Pair","version":1,"method":"list","params":[1]})", 400,
       R"(\"params\" is not a JSON object)"},
      {R"({"api":"VORN.TEV.Server.Pair","version":1,"method":"list","params":"x"})", 400,
       R"(\"params\" is not a JSON object)"},
      {R"({"api":"VORN.TEV.Server.Pair","version":1,"method":"list","params":{"a":)" + Deep(80) +
           "}}",
       400, "request JSON is nested too deeply"},
      {std::string(200000, '['), 400, "request JSON is nested too deeply"},
      {R"({"api":"VORN.TEV.Server.Pair","version":1,"method":"lst"})", 404, "unknown method"},
      {R"({"api":"VORN.TEV.Server.Pair","version":2,"method":"list"})", 404, "unknown API version"},
      {R"({"api":"VORN.TEV.Server.Paired","version":1,"method":"list"})", 404, "unknown API"},
      {R"({"api":"Test.Host","version":1,"method":"silent"})", 500, "internal error"},
      {R"({"api":"Test.Host","version":1,"method":"throw"})", 500, "internal error"},
  };
  for (const auto& c : cases) {
    // One body is 200000 characters long, so the trace shows only the first 100.
    SCOPED_TRACE(c.body.substr(0, 100));
    ExpectFault(Post(server_->port(), server_->token(), c.body), c.status, c.message);
    // The check runs after each case, so a server damaged by one body is reported under that
    // body's trace.
    ExpectStillServing();
  }
  EXPECT_EQ(0, EchoCount());
}

// The same faults as for bodies, but in a query, where values arrive as text and a name can be
// repeated. Any repeated parameter is refused, not just the three that select the call.
TEST_F(BadRequestTest, MalformedQueries) {
  StartServer();
  // The prefix ends at "method=", so each case goes on with the method's name and then its extra
  // parameters.
  const std::string pair = "api=VORN.TEV.Server.Pair&version=1&method=";
  // The value %221%22 decodes to "1" with its quotes, a JSON string, and so is not an integer,
  // while the bare 1 in `pair` is accepted as one.
  struct {
    std::string query;
    int status;
    const char* message;
  } cases[] = {
      {"version=1&method=list", 400, R"(\"api\" is missing)"},
      {"api=VORN.TEV.Server.Pair&method=list", 400, R"(\"version\" is missing)"},
      {"api=VORN.TEV.Server.Pair&version=1", 400, R"(\"method\" is missing)"},
      {"api=VORN.TEV.Server.Pair&version=%221%22&method=list", 400,
       R"(\"version\" is not an integer)"},
      {"api=VORN.TEV.Server.Pair&version=one&method=list", 400, R"(\"version\" is not an integer)"},
      {"api=VORN.TEV.Server.Pair&version=1.5&method=list", 400, R"(\"version\" is not an integer)"},
      {pair + "list&api=VORN.TEV.Other", 400, R"(\"api\" is given twice)"},
      {pair + "list&method=get", 400, R"(\"method\" is given twice)"},
      {pair + "list&version=2", 400, R"(\"version\" is given twice)"},
      {pair + "list&offset=1&offset=2", 400, "a parameter is given twice"},
      {pair + "list&id=" + UrlEncode(Deep(70)), 400, "a query value is nested too deeply"},
      {pair + "lst", 404, "unknown method"},
      {pair + "list&pad=" + std::string(5000, 'a'), 414, "query too long"},
      // Longer than the HTTP library's request line: refused before routing.
      {pair + "list&pad=" + std::string(20000, 'a'), 414, "request URI too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.substr(0, 100));
    ExpectFault(Get(server_->port(), server_->token(), c.query), c.status, c.message);
    ExpectStillServing();
  }
}

TEST_F(BadRequestTest, BodyOverTheLimitIsRefusedBeforeItIsRead) {
  StartServer();
  // Bounds on answers that should come at once: generous, for slow builds.
  const int kAnswerMs = 10000;
  // A client that asks before sending (Expect: 100-continue, as curl does
  // for large bodies) is refused before it sends a byte of the body.
  {
    // The headers announce 2 << 20 = 2097152 bytes, twice the default limit, and no body follows.
    // An answer therefore proves that the length alone was enough to refuse.
    RawConnection conn(server_->port());
    ASSERT_TRUE(
        conn.Send("POST /webapi HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + server_->token() +
                  "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
                  std::to_string(2 << 20) + "\r\n\r\n"));
    // The request did not ask for the connection to close, so the server has to end it by itself.
    EXPECT_TRUE(conn.ReadToClose(kAnswerMs));
    EXPECT_EQ(0u, conn.received().find("HTTP/1.1 413 ")) << conn.received();
    const std::string refusal = R"({"success":false,"error":{"message":"request body too large"}})";
    EXPECT_NE(std::string::npos, conn.received().find(refusal)) << conn.received();
    // The announced length is one more than the JSON text, as the body has one byte after it.
    EXPECT_NE(
        std::string::npos,
        conn.received().find("Content-Length: " + std::to_string(refusal.size() + 1) + "\r\n"))
        << conn.received();
  }
  // One within the limit is told to go on, and then answered.
  {
    const std::string body = CallBody("Test.Host", 1, "count", Json::Value(Json::objectValue));
    RawConnection conn(server_->port());
    ASSERT_TRUE(conn.Send("POST /webapi HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                          server_->token() +
                          "\r\nConnection: close\r\nExpect: 100-continue\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n"));
    // The body is held back until the interim answer is in. Equality, not a search, then shows
    // that nothing else was sent before the body arrived.
    EXPECT_TRUE(conn.ReadUntil("\r\n\r\n", kAnswerMs)) << conn.received();
    EXPECT_EQ("HTTP/1.1 100 Continue\r\n\r\n", conn.received());
    ASSERT_TRUE(conn.Send(body));
    EXPECT_TRUE(conn.ReadToClose(kAnswerMs));
    // received() still starts with the 100 answer, so the final status is looked for anywhere in
    // it.
    EXPECT_NE(std::string::npos, conn.received().find("HTTP/1.1 200 ")) << conn.received();
    // The count is 0 because echo has not been called on this server yet.
    EXPECT_NE(std::string::npos, conn.received().find("{\"success\":true,\"data\":0}"))
        << conn.received();
  }
  ExpectStillServing();

  // At the limit is fine, one byte over is not (1 MiB by default).
  Json::Value params(Json::objectValue);
  std::string body = CallBody("Test.Host", 1, "echo", params);
  // The text goes in before the last brace, which makes "pad" a member of the outer object and not
  // of params.
  body.insert(body.size() - 1, ",\"pad\":\"\"");
  std::string at_limit = body;
  // The body now ends in two quotes and a brace, so size() - 2 lies between the quotes. A body of
  // 100 bytes would get 1048476 letters, which makes 1048576 in total.
  at_limit.insert(at_limit.size() - 2, std::string((1 << 20) - body.size(), 'p'));
  ASSERT_EQ(static_cast<size_t>(1 << 20), at_limit.size());
  EXPECT_EQ(200, Post(server_->port(), server_->token(), at_limit).status);
  std::string over = at_limit;
  // One more letter inside the same string gives 1048577 bytes of JSON that is still valid, so
  // only the size can be at fault.
  over.insert(over.size() - 2, "p");
  RawConnection conn(server_->port());
  ASSERT_TRUE(conn.ok());
  // The refusal may come while the body is still being sent, so sending and waiting for the text
  // are a single step here.
  EXPECT_TRUE(
      conn.PumpUntil("POST /webapi HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                     "Authorization: Bearer " +
                         server_->token() + "\r\nContent-Length: " + std::to_string(over.size()) +
                         "\r\n\r\n" + over,
                     1, "request body too large", kAnswerMs));
  EXPECT_EQ(0u, conn.received().find("HTTP/1.1 413 ")) << conn.received().substr(0, 200);
  ExpectStillServing();
}

// Both limits are set far below their defaults, so short requests are enough to cross them.
TEST_F(BadRequestTest, LimitsAreSettable) {
  StartServer({"--max-body", "100", "--max-query", "50"});
  HttpAnswer big =
      Post(server_->port(), server_->token(),
           CallBody("Test.Host", 1, "echo",
                    vorn_test::ParseJson(R"({"pad":"0123456789012345678901234567890123456789"})")));
  ExpectFault(big, 413, "request body too large");
  // The query is 40 characters up to "pad=" and 20 more after it, 60 against a limit of 50.
  ExpectFault(Get(server_->port(), server_->token(),
                  "api=Test.Host&version=1&method=echo&pad=" + std::string(20, 'x')),
              414, "query too long");
  // This query has 36 characters and passes, so the lower limit does not shut out ordinary calls.
  EXPECT_EQ(200,
            Get(server_->port(), server_->token(), "api=Test.Host&version=1&method=count").status);
}

TEST_F(BadRequestTest, OtherPathsAndMethods) {
  StartServer();
  // No credential is sent, and the answer must be 404 and not 401: an unknown path is reported as
  // such to anyone.
  std::string other =
      RawExchange(server_->port(), "GET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(0u, other.find("HTTP/1.1 404 ")) << other;
  EXPECT_NE(std::string::npos, other.find(R"({"success":false,"error":{"message":"not found"}})"));
  // This request has no credential either, so the method is refused before a token is asked for.
  std::string put = RawExchange(server_->port(),
                                "PUT /webapi HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                "Content-Length: 2\r\n\r\n{}");
  EXPECT_EQ(0u, put.find("HTTP/1.1 405 ")) << put;
  EXPECT_NE(std::string::npos, put.find("Allow: GET, POST")) << put;
  // HEAD must not run a method (a GET can name delete): refused like PUT.
  std::string head =
      RawExchange(server_->port(),
                  "HEAD /webapi?api=Test.Host&version=1&method=echo HTTP/1.1\r\nHost: x\r\n"
                  "Authorization: Bearer " +
                      server_->token() + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(0u, head.find("HTTP/1.1 405 ")) << head;
  EXPECT_NE(std::string::npos, head.find("Allow: GET, POST")) << head;
  const HttpAnswer count =
      Get(server_->port(), server_->token(), "api=Test.Host&version=1&method=count");
  EXPECT_EQ(200, count.status);
  // Had HEAD run the handler, the count would be 1.
  EXPECT_NE(std::string::npos, count.body.find(R"("data":0)")) << count.body;
  // These bytes form no HTTP request line, and the sender must still get an answer, not just a
  // closed connection.
  std::string junk = RawExchange(server_->port(), "\x01\x02 garbage\r\n\r\n");
  EXPECT_EQ(0u, junk.find("HTTP/1.1 400 ")) << junk;
  ExpectStillServing();
}

// HTTP/1.1 names its Host once; HTTP/1.0 may leave it out. A refusal
// ends the connection, even one that asked to stay.
TEST_F(BadRequestTest, HostIsRequiredOnceOnHttp11) {
  StartServer();
  // The text ends in a space, so each case adds its own protocol version to complete the request
  // line.
  const std::string count = "GET /webapi?api=Test.Host&version=1&method=count ";
  const std::string auth = "Authorization: Bearer " + server_->token() + "\r\n";
  // The cases cover no Host and two Hosts under both versions, and one Host under HTTP/1.1.
  // Answers to HTTP/1.0 requests start with HTTP/1.1 as well.
  struct {
    std::string request;
    const char* answer;  // its start
  } cases[] = {
      {count + "HTTP/1.1\r\n" + auth + "\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {count + "HTTP/1.1\r\nHost: x\r\nHost: x\r\n" + auth + "\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {count + "HTTP/1.0\r\nHost: a\r\nHost: b\r\n" + auth + "Connection: keep-alive\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {count + "HTTP/1.0\r\n" + auth + "\r\n", "HTTP/1.1 200 OK\r\n"},
      {count + "HTTP/1.1\r\nHost: x\r\n" + auth + "Connection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    std::string got = RawExchange(server_->port(), c.request, 5000);
    EXPECT_EQ(0u, got.find(c.answer)) << got;
    if (got.find(" 400 ") != std::string::npos) {
      // HTTP/1.1 connections stay open by default and the HTTP/1.0 case asks for keep-alive, so
      // this header shows the server's own decision to close.
      EXPECT_NE(std::string::npos, got.find("Connection: close\r\n")) << got;
      // The refusal has to name the header it is about.
      EXPECT_NE(std::string::npos, got.find("Host")) << got;
    }
  }
  ExpectStillServing();
  EXPECT_EQ(0, EchoCount());
}

TEST_F(BadRequestTest, StopsCleanlyOnSigint) {
  StartServer();
  // A call is answered first, so the signal reaches a server that has already done work.
  ExpectStillServing();
  EXPECT_EQ(0, server_->Stop(SIGINT)) << server_->Stderr();
  // SIGINT is signal number 2, which is how the log names it.
  EXPECT_NE(std::string::npos, server_->Stderr().find("stopping on signal 2")) << server_->Stderr();
  // The output is read before this line, because the reset destroys the server object that holds
  // it.
  server_.reset();
}

}  // namespace
}  // namespace host_test

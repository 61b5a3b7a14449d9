// Request bodies: the credential is checked before a byte of the body is
// read, every body is held to --max-body whatever its framing, and a
// connection whose body was not read is closed after the answer.
#include <httplib.h>

#include <string>
#include <vector>

#include "host/process/host_fixture.h"

namespace host_test {
namespace {

// A bound on answers that should come at once; generous for slow builds.
constexpr int kAnswerMs = 10000;

std::string Message(const std::string& message) {
  return R"({"success":false,"error":{"message":")" + message + "\"}}";
}

// `body` in chunks of `size` bytes, with the last chunk.
std::string Chunked(const std::string& body, size_t size) {
  std::string out;
  char hex[32];
  for (size_t at = 0; at < body.size(); at += size) {
    std::string piece = body.substr(at, size);
    snprintf(hex, sizeof hex, "%zx", piece.size());
    out += std::string(hex) + "\r\n" + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// An echo call with an empty "pad" parameter.
std::string EchoBody() {
  return CallBody("Test.Host", 1, "echo", vorn_test::ParseJson(R"({"pad":""})"));
}

// An echo call whose body is `size` bytes long: its pad is made longer.
std::string EchoBodyOfSize(size_t size) {
  std::string body = EchoBody();
  body.insert(body.find("\"\"") + 1, std::string(size - body.size(), 'p'));
  return body;
}

class BodyTest : public HostServeTest {
 protected:
  std::string Auth() const { return "Authorization: Bearer " + server_->token() + "\r\n"; }

  void ExpectStillServing() {
    HttpAnswer a = PostCall("Test.Host", 1, "count", Json::Value(Json::objectValue));
    EXPECT_EQ(200, a.status) << a.body;
  }
};

TEST_F(BodyTest, RefusedRequestsAreAnsweredWithoutReadingTheirBody) {
  StartServer({"--max-body", "1000"});
  const std::string auth = Auth();
  const std::string length = "Content-Length: " + std::to_string(64u << 20) + "\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const std::string expect = "Expect: 100-continue\r\n";
  const std::string wrong = "Authorization: Bearer " + std::string(64, '0') + "\r\n";
  struct {
    const char* what;
    std::string head;  // after the request line
    bool is_chunked;
    int status;
    const char* message;
  } cases[] = {
      {"wrong token, length", wrong + length, false, 401, "wrong credential"},
      {"no token, chunked", chunked, true, 401, "missing credential"},
      {"wrong token, length, expect", wrong + length + expect, false, 401, "wrong credential"},
      {"wrong token, chunked, expect", wrong + chunked + expect, true, 401, "wrong credential"},
      {"length over the limit", auth + length, false, 413, "request body too large"},
      {"chunked over the limit", auth + chunked, true, 413, "request body too large"},
      {"chunked over the limit, expect", auth + chunked + expect, true, 413,
       "request body too large"},
  };
  // 64 MiB of body, sent while the answer is read: the server answers
  // having read at most the limit, so the client cannot get far.
  const size_t kPieces = 1024;
  const std::string raw(64 << 10, 'x');
  const std::string piece_chunked = "10000\r\n" + raw + "\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection conn(server_->port());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.Send("POST /webapi HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n"));
    EXPECT_TRUE(
        conn.PumpUntil(c.is_chunked ? piece_chunked : raw, kPieces, Message(c.message), kAnswerMs))
        << conn.received().substr(0, 300);
    EXPECT_TRUE(conn.ReadToClose(kAnswerMs)) << "the connection was kept open";
    const std::string& got = conn.received();
    size_t status_at = got.find("HTTP/1.1 " + std::to_string(c.status) + " ");
    EXPECT_NE(std::string::npos, status_at) << got.substr(0, 300);
    // A refused credential is refused before the client is told to go on.
    if (c.status == 401) {
      EXPECT_EQ(std::string::npos, got.find("100 Continue")) << got;
    }
    EXPECT_NE(std::string::npos, got.find("Connection: close")) << got.substr(0, 300);
    EXPECT_LT(conn.sent(), raw.size() * kPieces / 2) << "the server read the body";
    ExpectStillServing();
  }
}

TEST_F(BodyTest, AWrongCredentialIsAnsweredBeforeTheBodyIsSent) {
  StartServer();
  for (const std::string framing :
       {"Content-Length: 100000\r\n", "Transfer-Encoding: chunked\r\n"}) {
    SCOPED_TRACE(framing);
    RawConnection conn(server_->port());
    ASSERT_TRUE(conn.Send("POST /webapi HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer nope\r\n" +
                          framing + "\r\n"));
    // No byte of the body has been sent: the answer cannot wait for it.
    EXPECT_TRUE(conn.ReadToClose(kAnswerMs)) << conn.received();
    EXPECT_EQ(0u, conn.received().find("HTTP/1.1 401 ")) << conn.received();
    EXPECT_NE(std::string::npos, conn.received().find(Message("wrong credential")));
  }
  ExpectStillServing();
  EXPECT_EQ(0, EchoCount());
}

TEST_F(BodyTest, ChunkedBodiesAreHeldToTheLimit) {
  StartServer({"--max-body", "100"});
  // 300 kB of a well-formed echo call, in chunks: refused, never run.
  {
    RawConnection conn(server_->port());
    ASSERT_TRUE(conn.Send("POST /webapi HTTP/1.1\r\nHost: x\r\n" + Auth() +
                          "Transfer-Encoding: chunked\r\n\r\n"));
    EXPECT_TRUE(conn.PumpUntil(Chunked(EchoBodyOfSize(300000), 1000), 1,
                               Message("request body too large"), kAnswerMs))
        << conn.received().substr(0, 300);
    EXPECT_EQ(0u, conn.received().find("HTTP/1.1 413 ")) << conn.received().substr(0, 300);
    EXPECT_TRUE(conn.ReadToClose(kAnswerMs));
  }
  EXPECT_EQ(0, EchoCount()) << "a body over the limit reached the module";
  // At the limit, in small chunks, it is read and run; the connection then
  // serves the next request, sent right behind it.
  const std::string at_limit = EchoBodyOfSize(100);
  RawConnection conn(server_->port());
  ASSERT_TRUE(conn.Send("POST /webapi HTTP/1.1\r\nHost: x\r\n" + Auth() +
                        "Transfer-Encoding: chunked\r\n\r\n" + Chunked(at_limit, 7) +
                        "GET /webapi?api=Test.Host&version=1&method=count HTTP/1.1\r\nHost: x\r\n" +
                        Auth() + "Connection: close\r\n\r\n"));
  EXPECT_TRUE(conn.ReadToClose(kAnswerMs));
  const std::string& got = conn.received();
  EXPECT_EQ(0u, got.find("HTTP/1.1 200 ")) << got;
  EXPECT_NE(std::string::npos, got.find(R"({"success":true,"data":{"params":{"pad":")" +
                                        std::string(100 - EchoBody().size(), 'p') + "\"}}}"))
      << got;
  EXPECT_NE(std::string::npos, got.find("\r\n\r\n{\"success\":true,\"data\":1}\n")) << got;
}

TEST_F(BodyTest, CompressedBodiesAreHeldToTheLimitOnceDecompressed) {
  StartServer();  // 1 MiB
  httplib::Client client("127.0.0.1", server_->port());
  client.set_compress(true);  // gzip: 2 MiB of padding travels as a few kB
  client.set_read_timeout(30, 0);
  httplib::Headers headers{{"Authorization", "Bearer " + server_->token()}};
  httplib::Result big =
      client.Post("/webapi", headers, EchoBodyOfSize(2 << 20), "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(413, big->status) << big->body.substr(0, 200);
  EXPECT_EQ(0, EchoCount());
  httplib::Result small = client.Post(
      "/webapi", headers, CallBody("Test.Host", 1, "echo", vorn_test::ParseJson(R"({"a":1})")),
      "application/json");
  ASSERT_TRUE(small);
  EXPECT_EQ(200, small->status);
  EXPECT_EQ("{\"success\":true,\"data\":{\"params\":{\"a\":1}}}\n", small->body);
}

TEST_F(BodyTest, BodyFramingThatCannotBeTrustedIsRefusedAndTheConnectionClosed) {
  StartServer();
  const std::string auth = Auth();
  const std::string count = "Content-Length: 2\r\n\r\n{}";
  const std::string smuggled = "GET /other HTTP/1.1\r\nHost: x\r\n\r\n";
  struct {
    const char* what;
    std::string request;
    int status;
    std::string answer;  // part of the body
  } cases[] = {
      {"length and chunked",
       "POST /webapi HTTP/1.1\r\nHost: x\r\n" + auth +
           "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400, Message("request has both Content-Length and Transfer-Encoding")},
      {"another transfer coding",
       "POST /webapi HTTP/1.1\r\nHost: x\r\n" + auth +
           "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       501, Message("unsupported transfer coding")},
      {"length not a number",
       "POST /webapi HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: 2x\r\n\r\n{}", 400,
       Message("malformed Content-Length")},
      {"two lengths",
       "POST /webapi HTTP/1.1\r\nHost: x\r\n" + auth +
           "Content-Length: 2\r\nContent-Length: 30\r\n\r\n{}",
       400, Message("malformed Content-Length")},
      // A GET body is not read: answered, then the connection ends, and what
      // followed is not taken for a request.
      {"GET with a body",
       "GET /webapi?api=Test.Host&version=1&method=count HTTP/1.1\r\nHost: x\r\n" + auth +
           "Content-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
       200, "{\"success\":true,\"data\":0}"},
      {"other path with a body", "POST /other HTTP/1.1\r\nHost: x\r\n" + count, 404,
       Message("not found")},
      {"PUT with a body", "PUT /webapi HTTP/1.1\r\nHost: x\r\n" + auth + count, 405,
       Message("method not allowed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection conn(server_->port());
    ASSERT_TRUE(conn.Send(c.request));
    EXPECT_TRUE(conn.ReadToClose(kAnswerMs)) << "the connection was kept open";
    const std::string& got = conn.received();
    EXPECT_EQ(0u, got.find("HTTP/1.1 " + std::to_string(c.status) + " ")) << got;
    EXPECT_NE(std::string::npos, got.find(c.answer)) << got;
    EXPECT_EQ(got.find("HTTP/1.1 "), got.rfind("HTTP/1.1 ")) << "more than one answer: " << got;
    ExpectStillServing();
  }
}

TEST_F(BodyTest, ABodyWithoutLengthIsEmptyAndTheConnectionStaysUsable) {
  StartServer();
  RawConnection conn(server_->port());
  // Neither Content-Length nor Transfer-Encoding: no body, answered at once.
  ASSERT_TRUE(conn.Send("POST /webapi HTTP/1.1\r\nHost: x\r\n" + Auth() + "\r\n"));
  EXPECT_TRUE(conn.ReadUntil(Message("request body is not valid JSON"), kAnswerMs))
      << conn.received();
  EXPECT_EQ(0u, conn.received().find("HTTP/1.1 400 ")) << conn.received();
  const std::string body = CallBody("Test.Host", 1, "count", Json::Value(Json::objectValue));
  ASSERT_TRUE(conn.Send("POST /webapi HTTP/1.1\r\nHost: x\r\n" + Auth() +
                        "Connection: close\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body));
  EXPECT_TRUE(conn.ReadToClose(kAnswerMs));
  EXPECT_NE(std::string::npos, conn.received().find("{\"success\":true,\"data\":0}"))
      << conn.received();
}

}  // namespace
}  // namespace host_test

// Authentication of the HTTP interface: every wrong credential is a 401
// that never reaches a handler, and the token file is created safely and
// its token never shown.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "host/process/host_fixture.h"

namespace host_test {
namespace {

// Tests the bearer-token check of a running host from outside. Requests go over the wire, and the
// result is judged by the answer, by how often the echo handler ran and by what the process
// printed. The first two tests start the server through the fixture, the third prepares its own
// token file before starting it, and the last runs the host with unusable arguments and expects it
// to exit. Output is searched as plain text, so the tests depend on the exact wording of messages
// and log lines.
class AuthTest : public HostServeTest {};

// Each of the ten cases is sent as POST and as GET, twenty requests in all, and the echo count is
// read only after the last, so a single one that got through would show.
TEST_F(AuthTest, BadCredentialsGet401AndReachNoHandler) {
  StartServer();
  const std::string body = CallBody("Test.Host", 1, "echo", Json::Value(Json::objectValue));
  const std::string& tok = server_->token();
  struct {
    const char* what;
    std::vector<std::string> headers;  // Authorization values; none = no header
    const char* message;
  } cases[] = {
      {"no header", {}, "missing credential"},
      {"wrong token", {"Bearer " + std::string(64, '0')}, "wrong credential"},
      {"token prefix", {"Bearer " + tok.substr(0, 32)}, "wrong credential"},
      {"token plus one", {"Bearer " + tok + "a"}, "wrong credential"},
      {"other scheme", {"Basic " + tok}, "malformed credential"},
      {"no scheme", {tok}, "malformed credential"},
      {"empty token", {"Bearer "}, "malformed credential"},
      {"token and junk", {"Bearer " + tok + " x"}, "malformed credential"},
      {"two headers", {"Bearer " + tok, "Bearer " + tok}, "malformed credential"},
      {"wrong then right", {"Bearer nope", "Bearer " + tok}, "malformed credential"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* verb : {"POST", "GET"}) {
      // GET names the call in its query and POST in its body, so with a valid credential either
      // would reach echo.
      std::string request = std::string(verb) + " /webapi" +
                            (verb[0] == 'G' ? "?api=Test.Host&version=1&method=echo" : "") +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
      // One header line is written per value, so a case with two values sends two Authorization
      // headers, not one joined value.
      for (const std::string& h : c.headers) request += "Authorization: " + h + "\r\n";
      if (verb[0] == 'P') {
        request +=
            "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body;
      } else {
        // The empty line ends the header block; the POST branch writes its own before the body.
        request += "\r\n";
      }
      std::string response = RawExchange(server_->port(), request);
      EXPECT_EQ(0u, response.find("HTTP/1.1 401 ")) << response;
      EXPECT_NE(std::string::npos, response.find("WWW-Authenticate: Bearer")) << response;
      // The match runs to the closing braces, so the message must be exactly the case's, with
      // nothing after it in the error object.
      EXPECT_NE(std::string::npos,
                response.find(std::string(R"({"success":false,"error":{"message":")") + c.message +
                              "\"}}"))
          << response;
    }
  }
  EXPECT_EQ(0, EchoCount()) << "a request without a valid credential reached a handler";
  // The same call with the right token must move the count from 0 to 1, which shows that the zero
  // above came from the refusals and not from a counter that stands still.
  HttpAnswer ok = PostCall("Test.Host", 1, "echo", Json::Value(Json::objectValue));
  EXPECT_EQ(200, ok.status);
  EXPECT_EQ(1, EchoCount());
  // The scheme name is case-insensitive.
  std::string lower = RawExchange(server_->port(),
                                  "GET /webapi?api=Test.Host&version=1&method=count HTTP/1.1\r\n"
                                  "Host: x\r\nConnection: close\r\nAuthorization: bearer " +
                                      tok + "\r\n\r\n");
  EXPECT_EQ(0u, lower.find("HTTP/1.1 200 ")) << lower;
}

// Checks the new token file first, then sends good and bad requests, stops the server and searches
// everything it printed for the token.
TEST_F(AuthTest, FreshTokenFileIs0600AndTheTokenIsNeverPrinted) {
  StartServer();
  struct stat st;
  ASSERT_EQ(0, stat(server_->token_file().c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask 07777 keeps the set-user, set-group and sticky bits, so these must be clear as well.
  EXPECT_EQ(0600u, st.st_mode & 07777);
  const std::string tok = server_->token();
  ASSERT_EQ(64u, tok.size());
  EXPECT_EQ(std::string::npos, tok.find_first_not_of("0123456789abcdef"));
  EXPECT_NE(std::string::npos,
            server_->Stdout().find("token file: " + server_->token_file() + " (created)\n"));

  // Some traffic, good and bad, so that there is something to log.
  const std::string wrong = "Bearer deadbeefdeadbeefdeadbeef";
  EXPECT_EQ(200, PostCall("Test.Host", 1, "echo", Json::Value(Json::objectValue)).status);
  EXPECT_EQ(200,
            Get(server_->port(), tok, "api=VORN.TEV.Server.Pair&version=1&method=list").status);
  EXPECT_EQ(401, Post(server_->port(), "deadbeefdeadbeefdeadbeef", "{}").status);
  EXPECT_EQ(404, Get(server_->port(), tok, "api=x&version=1&method=y").status);
  // This request carries no credential and is still answered 200; it is the page counted in the
  // summary below.
  EXPECT_EQ(0u, RawExchange(server_->port(),
                            "GET /ui/app.js?v=1 HTTP/1.1\r\nHost: x\r\n"
                            "Connection: close\r\n\r\n")
                    .find("HTTP/1.1 200 "));
  // Output is read after the stop, so lines written during shutdown are searched too.
  ASSERT_EQ(0, server_->Stop());

  const std::string out = server_->Stdout();
  const std::string err = server_->Stderr();
  EXPECT_EQ(std::string::npos, out.find(tok));
  EXPECT_EQ(std::string::npos, err.find(tok));
  // A refused credential must stay out of the log as well, even in part.
  EXPECT_EQ(std::string::npos, err.find("deadbeef"));
  EXPECT_EQ(std::string::npos, err.find("Authorization"));
  EXPECT_EQ(std::string::npos, err.find("Bearer"));
  // One access line per request with a good token, with method, API call,
  // status and outcome.
  EXPECT_NE(std::string::npos, err.find("access POST 127.0.0.1 Test.Host/1/echo -> 200 success "))
      << err;
  EXPECT_NE(std::string::npos,
            err.find("access GET 127.0.0.1 VORN.TEV.Server.Pair/1/list -> 200 success "))
      << err;
  // Without a call, the path (never the query).
  EXPECT_NE(std::string::npos, err.find("access GET 127.0.0.1 x/1/y -> 404 - ")) << err;
  size_t lines = 0;
  // Each search starts one character after the last hit. The two 200 answers and the 404 make 3; a
  // fourth would mean that the 401 or the page had got a line of its own.
  for (size_t at = err.find("access "); at != std::string::npos; at = err.find("access ", at + 1))
    ++lines;
  EXPECT_EQ(3u, lines) << err;
  // The wrong token's 401 and the page's file are in the summary instead.
  EXPECT_NE(std::string::npos, err.find(" s (1 page, 1 unauthorized); most from 127.0.0.1 (1 page, "
                                        "1 unauthorized)\n"))
      << err;
  server_.reset();
}

TEST_F(AuthTest, ExistingTokenFileIsUsedAsItStands) {
  // The server object is made here because the token file has to be in its directory before the
  // host starts.
  server_.reset(new HostServer());
  const std::string file = server_->dir() + "/given-token";
  // These are 32 digits where a generated token has 64, so a given token need not have the
  // generated length.
  const std::string given = "5f0e3a9c7b21d4e8a6c0f9b3e2d17a45";
  // The newline is not part of the token: token() must equal the text without it, while the file
  // must keep it.
  vorn_test::WriteFile(file, given + "\n");
  chmod(file.c_str(), 0600);
  std::vector<std::string> args = ModuleArgs();
  args.insert(args.end(), {"--token-file", file});
  std::string error;
  ASSERT_TRUE(server_->Start(args, &error)) << error;
  EXPECT_EQ(given, server_->token());
  // The newline directly after the path leaves no room for the " (created)" that a new file gets.
  EXPECT_NE(std::string::npos, server_->Stdout().find("token file: " + file + "\n"));
  EXPECT_EQ(std::string::npos, server_->Stdout().find("(created)"));
  EXPECT_EQ(200, PostCall("Test.Host", 1, "count", Json::Value(Json::objectValue)).status);
  EXPECT_EQ(given + "\n", vorn_test::ReadFile(file));
  EXPECT_EQ(std::string::npos, server_->Stderr().find("warning")) << server_->Stderr();
}

// Each run must exit with code 2, name its reason on stderr and never report that it is listening.
TEST_F(AuthTest, ServeRefusesToStartWithoutAUsableToken) {
  HostServer scratch;  // for its temporary directory
  const std::string dir = scratch.dir();
  vorn_test::WriteFile(dir + "/blank", "\n");
  // The blank file is private, so its mode gives no reason to refuse it and the missing token must
  // be the cause.
  chmod((dir + "/blank").c_str(), 0600);
  mkdir((dir + "/adir").c_str(), 0700);
  // A token file open to others is refused (it used to be a warning).
  vorn_test::WriteFile(dir + "/loose", "5f0e3a9c7b21d4e8a6c0f9b3e2d17a45\n");
  // The file holds a usable token, so the mode is the only thing wrong with it.
  chmod((dir + "/loose").c_str(), 0644);
  struct {
    std::vector<std::string> args;
    const char* part;
  } cases[] = {
      {{"serve", "--listen", "127.0.0.1:0"}, "serve needs --token-file"},
      {{"serve", "--listen", "127.0.0.1:0", "--token-file", dir + "/adir"}, "not a regular file"},
      {{"serve", "--listen", "127.0.0.1:0", "--token-file", dir + "/loose"},
       "can be read or written by group or others (mode 0644); make it private: chmod 600"},
      {{"serve", "--listen", "127.0.0.1:0", "--token-file", dir + "/blank"}, "holds no token"},
      {{"serve", "--listen", "127.0.0.1:0", "--token-file", dir + "/no/such/dir"},
       "cannot create token file"},
      {{"serve", "--listen", "nowhere", "--token-file", dir + "/t"}, "--listen wants HOST:PORT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    std::vector<std::string> args = ModuleArgs();
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = RunHost(args);
    EXPECT_EQ(2, r.exit_code);
    EXPECT_NE(std::string::npos, r.err.find(c.part)) << r.err;
    EXPECT_EQ(std::string::npos, r.out.find("listening")) << r.out;
  }
}

}  // namespace
}  // namespace host_test

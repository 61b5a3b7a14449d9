// The administrator's page and the header fields of every answer, HTTPS
// with a certificate made for the test, and the command line's help and
// version.
#include <httplib.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "host/process/host_fixture.h"
#include "testkit/files.h"
#include "ui/ui_assets.h"

namespace host_test {
namespace {

// Starts the host program for real and checks what comes out of it: raw HTTP answers for the page
// and the API, HTTPS answers through a verifying client, and exit status and output for the
// command line. The serving tests build on HostServeTest, whose server_ supplies port, token and
// output, so StartServer comes before any exchange. The refusal and command-line tests call
// RunHost instead and judge a finished run. Expected texts are compared literally, so a change of
// wording, range or default in the host has to be made here as well.
const char kPolicy[] =
    "Content-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self'; "
    "img-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'\r\n";

// The header block of a raw answer, and its body.
std::string HeadOf(const std::string& answer) {
  // The added 2 keeps the line end of the last field, so a search for "Name: value\r\n" also
  // matches the field just before the blank line. An answer without a blank line gives npos, and
  // npos + 2 wraps to 1: at most one character is left, and a search for a field in it finds
  // nothing.
  return answer.substr(0, answer.find("\r\n\r\n") + 2);
}
std::string BodyOf(const std::string& answer) {
  // The npos test matters here because npos + 4 would wrap to 3 and return the answer from its
  // fourth character on as if that were a body.
  size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

// Talks to the server in raw text, so the tests see the status line and header fields exactly as
// sent, with no client library normalising them.
class PageTest : public HostServeTest {
 protected:
  // The request line comes without its HTTP version, which is added here. `extra` is pasted
  // between header fields, so it must be empty or whole lines that each end in \r\n. "Connection:
  // close" asks the server to end the connection after this one answer.
  std::string Exchange(const std::string& request_line, const std::string& extra = "") {
    return RawExchange(server_->port(), request_line + " HTTP/1.1\r\nHost: x\r\n" + extra +
                                            "Connection: close\r\n\r\n");
  }
  // Ends in \r\n so that it can be passed to Exchange as `extra` unchanged. It reads server_, so
  // call it after StartServer.
  std::string Auth() const { return "Authorization: Bearer " + server_->token() + "\r\n"; }
};

TEST_F(PageTest, ThePageNeedsNoTokenAndEveryAnswerCarriesTheSecurityHeaders) {
  StartServer();
  const webapi_ui::Asset* index = webapi_ui::FindAsset("/");
  ASSERT_NE(nullptr, index);
  // The rows pair success with each kind of refusal, since error answers must carry the same
  // security fields as the page. An unknown path gives 404, while a known path with a wrong method
  // gives 405, HEAD included. The same /webapi call appears with and without the token: 200
  // against 401.
  struct {
    std::string request_line;
    std::string extra;
    int status;
    std::string content_type;
    bool api;  // a /webapi answer: never cached
  } cases[] = {
      {"GET /", "", 200, std::string(index->content_type), false},
      {"GET /ui/no-such-file.js", "", 404, "application/json", false},
      {"POST /", "", 405, "application/json", false},
      {"HEAD /ui/app.js", "", 405, "application/json", false},
      {"GET /other", "", 404, "application/json", false},
      {"GET /webapi?" + std::string("api=Test.Host&version=1&method=count"), Auth(), 200,
       "application/json", true},
      {"GET /webapi?api=Test.Host&version=1&method=count", "", 401, "application/json", true},
      {"GET /webapi?api=Test.Host&version=1&method=nope", Auth(), 404, "application/json", true},
      {"PUT /webapi", Auth(), 405, "application/json", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request_line);
    std::string got = Exchange(c.request_line, c.extra);
    // Position 0 means that the answer starts with this status line. The space after the number
    // ends the match at a whole status code.
    EXPECT_EQ(0u, got.find("HTTP/1.1 " + std::to_string(c.status) + " ")) << got.substr(0, 300);
    const std::string head = HeadOf(got);
    EXPECT_NE(std::string::npos, head.find("Content-Type: " + c.content_type + "\r\n")) << head;
    EXPECT_NE(std::string::npos, head.find(kPolicy)) << head;
    EXPECT_NE(std::string::npos, head.find("X-Content-Type-Options: nosniff\r\n")) << head;
    EXPECT_NE(std::string::npos, head.find("Referrer-Policy: no-referrer\r\n")) << head;
    // Compares two booleans, so the test fails both when an API answer lacks no-store and when a
    // page answer carries it.
    EXPECT_EQ(c.api, head.find("Cache-Control: no-store\r\n") != std::string::npos) << head;
    // Strict-Transport-Security has a meaning only over a secure connection; TlsTest expects it
    // there.
    EXPECT_EQ(std::string::npos, head.find("Strict-Transport-Security")) << "over plain HTTP";
    if (c.status == 405) {
      // The page's form includes the line end, so "Allow: GET, POST" would not pass for a page
      // path. The API's form is matched up to POST only.
      EXPECT_NE(std::string::npos,
                head.find(c.request_line.find("/webapi") != std::string::npos ? "Allow: GET, POST"
                                                                              : "Allow: GET\r\n"))
          << head;
    }
  }
  EXPECT_EQ(std::string(index->body), BodyOf(Exchange("GET /")));
  // Every file of the page is served as it is embedded.
  for (const char* path : {"/ui/app.js", "/ui/style.css"}) {
    const webapi_ui::Asset* asset = webapi_ui::FindAsset(path);
    if (asset == nullptr) continue;
    SCOPED_TRACE(path);
    std::string got = Exchange(std::string("GET ") + path);
    EXPECT_EQ(0u, got.find("HTTP/1.1 200 ")) << got.substr(0, 200);
    EXPECT_NE(std::string::npos,
              HeadOf(got).find("Content-Type: " + std::string(asset->content_type) + "\r\n"));
    EXPECT_EQ(std::string(asset->body), BodyOf(got));
  }
}

// The page's settings name the token file (absolute, as the sign-in shows
// it) and never hold the token.
TEST_F(PageTest, TheSettingsNameTheTokenFileAndNotTheToken) {
  StartServer();
  std::string got = Exchange("GET /ui/config.json");
  ASSERT_EQ(0u, got.find("HTTP/1.1 200 ")) << got.substr(0, 300);
  EXPECT_NE(std::string::npos, HeadOf(got).find("Content-Type: application/json\r\n"));
  EXPECT_NE(std::string::npos, HeadOf(got).find(kPolicy));
  const std::string body = BodyOf(got);
  Json::Value settings = vorn_test::ParseJson(body);
  // A leading slash shows that the path is absolute; the next check then shows that the page is
  // given the same path.
  ASSERT_EQ('/', server_->token_file().front());
  EXPECT_EQ(server_->token_file(), settings["token_file"].asString()) << body;
  // Exactly one member is allowed, so adding a setting to the page fails here until the test is
  // changed on purpose.
  EXPECT_EQ(1u, settings.size()) << body;
  // Searches the raw body rather than the parsed value, so the token would be found under any
  // member name.
  EXPECT_EQ(std::string::npos, body.find(server_->token()));
  EXPECT_EQ(0u, Exchange("POST /ui/config.json").find("HTTP/1.1 405 "));
}

// Runs `command` with the shell; true when it exits 0.
bool Shell(const std::string& command) { return system(command.c_str()) == 0; }

// Gives each test a fresh key and self-signed certificate, which serves both as the server's
// certificate and as the client's trusted authority.
class TlsTest : public HostServeTest {
 protected:
  void SetUp() override {
    HostServeTest::SetUp();
    ASSERT_FALSE(scratch_.path().empty());
    cert_ = scratch_.path() + "/cert.pem";
    key_ = scratch_.path() + "/key.pem";
    ASSERT_TRUE(
        Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
              "-nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
              "-keyout '" +
              key_ + "' -out '" + cert_ + "' 2>/dev/null"));
  }
  vorn_test::TempDir scratch_;
  std::string cert_;
  std::string key_;
};

TEST_F(TlsTest, ServesHttpsWithTheGivenCertificate) {
  // The body limit is raised to 4 MiB because the test later posts a text of 3000000 bytes, which
  // the default of 1048576 would refuse.
  StartServer({"--tls-cert", cert_, "--tls-key", key_, "--max-body", "4194304"});
  EXPECT_NE(std::string::npos, server_->Stdout().find("listening on https://127.0.0.1:"));
  httplib::SSLClient client("127.0.0.1", server_->port());
  // The certificate signed itself, so it is its own authority. Without this path, the verification
  // switched on below would reject the server.
  client.set_ca_cert_path(cert_.c_str());
  client.enable_server_certificate_verification(true);
  client.set_read_timeout(10, 0);
  httplib::Headers auth{{"Authorization", "Bearer " + server_->token()}};
  for (int i = 0; i < 3; ++i) {  // one connection, kept alive
    auto res = client.Post(
        "/webapi", auth,
        CallBody("VORN.TEV.Server.Pair", 1, "get", vorn_test::ParseJson(R"({"id":"7B41D0E5"})")),
        "application/json");
    // A result without a response is what a failed connection or handshake gives, so this must
    // stop the test before res-> is used.
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(200, res->status);
    EXPECT_EQ(R"({"success":true,"data":{"clients":[{"id":"7B41D0E5","name":"Build server"}]}})"
              "\n",
              res->body);
    EXPECT_EQ("no-store", res->get_header_value("Cache-Control"));
    EXPECT_EQ("max-age=31536000", res->get_header_value("Strict-Transport-Security"));
  }
  // Answers far larger than one TLS record, in a few blocks and in many
  // (the largest ones mapped), come whole, and the connection goes on
  // serving.
  for (size_t size : {200000, 3000000}) {
    Json::Value params;
    params["text"] = std::string(size, 'x');
    auto big =
        client.Post("/webapi", auth, CallBody("Test.Host", 1, "echo", params), "application/json");
    ASSERT_TRUE(big) << httplib::to_string(big.error());
    EXPECT_EQ(200, big->status);
    // The echo is compared as parsed JSON with what was sent, so a lost, repeated or reordered
    // piece of the text would show.
    EXPECT_EQ(params, vorn_test::ParseJson(big->body)["data"]["params"]);
  }
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(200, page->status);
  EXPECT_EQ("max-age=31536000", page->get_header_value("Strict-Transport-Security"));
  // Plain HTTP on the TLS port is not answered, and harms nothing.
  std::string plain = RawExchange(server_->port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 3000);
  EXPECT_EQ(std::string::npos, plain.find("200")) << plain;
  EXPECT_EQ(200, client.Get("/")->status);
}

TEST_F(TlsTest, ServeRefusesWhatItCannotServeSafely) {
  // A valid key of the same type and curve as the right one, so the refusal can come only from its
  // not belonging to the certificate.
  const std::string other_key = scratch_.path() + "/other.pem";
  ASSERT_TRUE(Shell("openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:prime256v1 -out '" +
                    other_key + "' 2>/dev/null"));
  const std::string token = scratch_.path() + "/token";
  // `part` is looked for in standard error. Each row breaks one thing: half of the pair, a foreign
  // key, a missing certificate file, or an address beyond loopback without TLS.
  struct {
    std::vector<std::string> args;
    const char* part;
  } cases[] = {
      {{"--tls-cert", cert_}, "--tls-cert and --tls-key go together"},
      {{"--tls-cert", cert_, "--tls-key", other_key}, "does not match certificate"},
      {{"--tls-cert", scratch_.path() + "/none.pem", "--tls-key", key_},
       "cannot use TLS certificate"},
      // Refused before anything listens: plain HTTP beyond loopback.
      {{"--listen", "0.0.0.0:0"}, "refusing plain HTTP on 0.0.0.0:0, which is not a loopback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    std::vector<std::string> args = ModuleArgs();
    args.insert(args.end(), {"serve", "--token-file", token});
    // A row with its own --listen gets no other one, so its address is the one judged. The TLS
    // rows get loopback, which rules out the address as the reason for refusal. args[0] is read,
    // so no row may be empty.
    if (c.args[0] != "--listen") args.insert(args.end(), {"--listen", "127.0.0.1:0"});
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = RunHost(args);
    EXPECT_EQ(2, r.exit_code);
    EXPECT_NE(std::string::npos, r.err.find(c.part)) << r.err;
    EXPECT_EQ(std::string::npos, r.out.find("listening")) << r.out;
  }
}

TEST(HostCommandLineTest, HelpAndVersion) {
  RunResult version = RunHost({"--version"});
  EXPECT_EQ(0, version.exit_code);
  // Compared whole, so a new version number has to be entered here too.
  EXPECT_EQ("webapi-host 1.0.0\n", version.out);
  struct {
    std::vector<std::string> args;
    std::vector<const char*> parts;  // in the help, on standard output
  } helps[] = {
      {{"--help"}, {"usage:", " call API VERSION METHOD", " serve --token-file FILE", " methods"}},
      {{"-h"}, {"usage:", "--max-connections N", "--insecure-http"}},
      {{"serve", "--help"},
       {"serve --token-file FILE", "--listen HOST:PORT", "--threads N", "--max-body BYTES",
        "--max-query BYTES", "--max-connections N", "--max-queue N", "--answer-memory MIB",
        "--tls-cert FILE", "--tls-key FILE", "--insecure-http", "--module FILE"}},
      {{"call", "--help"},
       {"call API VERSION METHOD [PARAMS]", "Exit status", "after '=' (--module=FILE)"}},
      {{"methods", "-h"}, {"methods", "method table"}},
  };
  for (const auto& h : helps) {
    // A row may have one argument only, hence the size check before args[1] is read.
    SCOPED_TRACE(h.args[0] + " " + (h.args.size() > 1 ? h.args[1] : ""));
    RunResult r = RunHost(h.args);
    EXPECT_EQ(0, r.exit_code);
    EXPECT_EQ("", r.err);
    for (const char* part : h.parts) EXPECT_NE(std::string::npos, r.out.find(part)) << r.out;
    // The help of a subcommand must keep to its own options. General help, whose first argument is
    // itself an option, is left out of this check.
    if (h.args[0] == "call" || h.args[0] == "methods") {
      EXPECT_EQ(std::string::npos, r.out.find("--threads")) << "a serve option: " << r.out;
    }
  }
  // Each row has one mistake. In the last, "a 1 b" is a complete API, VERSION and METHOD, so the
  // serve option is all there is to refuse.
  struct {
    std::vector<std::string> args;
    const char* part;
  } errors[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"serve", "--threads"}, "--threads needs a value"},
      {{"serve", "--max-queue", "x"}, "--max-queue wants a number"},
      {{"--insecure-http=yes", "serve"}, "--insecure-http takes no value"},
      {{"call", "--max-connections", "5", "a", "1", "b"}, "the serve options are for serve only"},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.part);
    RunResult r = RunHost(e.args);
    EXPECT_EQ(2, r.exit_code);
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find(e.part)) << r.err;
    // One line end in total: the message stands alone, without the usage text after it.
    EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
  }
}

// The options' values at the edges of their ranges, their forms, and
// every refusal, as the whole line that it prints. With --help the
// options are parsed and checked but nothing is started.
TEST(HostCommandLineTest, OptionValuesAndRefusals) {
  // A null `err` marks arguments that must be accepted. Limits are tried on both sides: 256
  // threads pass and 257 do not. The value 99999999999999999999 exceeds 64 bits, so it must be
  // refused as out of range and not wrap into it. For an unbracketed IPv6 address the hint takes
  // the last group as the port, fe80::1:80 becoming [fe80::1]:80, except for ::1, where it writes
  // PORT. A repeated option is refused even when both values are equal.
  struct {
    std::vector<std::string> args;
    int exit_code;
    const char* err;  // the one line on standard error, without the hint
  } cases[] = {
      {{"serve", "--threads", "1", "--help"}, 0, nullptr},
      {{"serve", "--threads=256", "--max-queue=0", "--help"}, 0, nullptr},
      {{"serve", "--max-body", "1073741824", "--max-query", "1048576", "--help"}, 0, nullptr},
      {{"serve", "--max-connections=1048576", "--max-queue", "1048576", "--help"}, 0, nullptr},
      {{"serve", "--listen", "[::1]:5093", "--help"}, 0, nullptr},
      {{"--module", "a.so", "--module=b.so", "--help"}, 0, nullptr},
      {{"serve", "--threads", "0"}, 2, "--threads wants a number from 1 to 256"},
      {{"serve", "--threads=257"}, 2, "--threads wants a number from 1 to 256"},
      {{"serve", "--max-body", "0"}, 2, "--max-body wants a byte count from 1 to 1073741824"},
      {{"serve", "--max-body", "1073741825"},
       2,
       "--max-body wants a byte count from 1 to 1073741824"},
      {{"serve", "--max-body", "99999999999999999999"},
       2,
       "--max-body wants a byte count from 1 to 1073741824"},
      {{"serve", "--max-query=0"}, 2, "--max-query wants a byte count from 1 to 1048576"},
      {{"serve", "--max-connections", "-1"},
       2,
       "--max-connections wants a number from 1 to 1048576"},
      {{"serve", "--max-queue", "1048577"}, 2, "--max-queue wants a number from 0 to 1048576"},
      {{"serve", "--listen", "::1:5093"},
       2,
       "--listen wants HOST:PORT, not ::1:5093 (an IPv6 address goes in brackets: [::1]:5093)"},
      {{"serve", "--listen", "::1"},
       2,
       "--listen wants HOST:PORT, not ::1 (an IPv6 address goes in brackets: [::1]:PORT)"},
      {{"serve", "--listen", "fe80::1:80"},
       2,
       "--listen wants HOST:PORT, not fe80::1:80 (an IPv6 address goes in brackets: "
       "[fe80::1]:80)"},
      {{"serve", "--listen", "127.0.0.1"}, 2, "--listen wants HOST:PORT, not 127.0.0.1"},
      {{"serve", "--token-file", "a", "--token-file=b"}, 2, "--token-file given twice"},
      {{"serve", "--token-file="}, 2, "--token-file needs a file"},
      {{"serve", "--token-file", "t", "--tls-cert", ""}, 2, "--tls-cert needs a file"},
      {{"serve", "--threads", "2", "--threads", "2"}, 2, "--threads given twice"},
      {{"--version", "extra"}, 2, "--version takes no arguments"},
      {{"methods", "--version"}, 2, "--version takes no arguments"},
      {{"--help", "extra"}, 2, "unknown subcommand extra"},
      {{"serve", "extra", "--help"}, 2, "--help takes at most a subcommand"},
      {{"methods", "extra"}, 2, "methods takes no arguments"},
      {{"serve", "extra"}, 2, "serve takes no arguments"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    RunResult r = RunHost(c.args);
    EXPECT_EQ(c.exit_code, r.exit_code) << r.err;
    if (c.err == nullptr) {
      EXPECT_EQ("", r.err);
      EXPECT_NE(std::string::npos, r.out.find("usage:")) << r.out;
    } else {
      EXPECT_EQ("", r.out);
      // The whole of standard error is compared, so an extra line, a second message or a lost hint
      // fails the row.
      EXPECT_EQ(std::string("webapi-host: ") + c.err + " (see webapi-host --help)\n", r.err);
    }
  }
}

// Each number option's help line names its range and default, and the
// manual page says the same in that option's entry; --listen's default
// too, and both say how a value may be given.
TEST(HostCommandLineTest, HelpNamesRangesAndDefaultsAsTheManualPageDoes) {
  RunResult help = RunHost({"serve", "--help"});
  ASSERT_EQ(0, help.exit_code);
  const std::string man = vorn_test::ReadWholeFile(VORN_MAN_PAGE);
  ASSERT_FALSE(man.empty());
  // The manual page is searched as roff source, where a hyphen in an option is written \- and each
  // backslash is doubled again for C++. Thus ".BI \\-\\-threads" here matches ".BI \-\-threads" in
  // the file.
  struct {
    const char* option;   // as help writes it
    const char* man_tag;  // the start of its entry in the manual page
    const char* range;    // "from MIN to MAX", or nullptr
    const char* preset;
  } options[] = {
      {"--threads N", ".BI \\-\\-threads \" N\"", "from 1 to 256", "8"},
      {"--max-body BYTES", ".BI \\-\\-max\\-body \" BYTES\"", "from 1 to 1073741824", "1048576"},
      {"--max-query BYTES", ".BI \\-\\-max\\-query \" BYTES\"", "from 1 to 1048576", "4096"},
      {"--max-connections N", ".BI \\-\\-max\\-connections \" N\"", "from 1 to 1048576", "1024"},
      {"--max-queue N", ".BI \\-\\-max\\-queue \" N\"", "from 0 to 1048576", "64"},
      {"--answer-memory MIB", ".BI \\-\\-answer\\-memory \" MIB\"", "from 0 to 1048576", "128"},
      {"--lock-wait SECONDS", ".BI \\-\\-lock\\-wait \" SECONDS\"", "from 0 to 3600", "10"},
      {"--listen HOST:PORT", ".BI \\-\\-listen \" HOST\" : PORT", nullptr, "127.0.0.1:5080"},
  };
  for (const auto& o : options) {
    SCOPED_TRACE(o.option);
    // The two spaces in front and the one behind pick out the option's own indented line instead
    // of a mention in running text.
    const size_t at = help.out.find(std::string("  ") + o.option + " ");
    ASSERT_NE(std::string::npos, at) << help.out;
    const std::string help_line = help.out.substr(at, help.out.find('\n', at) - at);
    // The closing bracket ends the value: "(default 8)" does not match "(default 80)".
    const std::string preset = std::string("(default ") + o.preset + ")";
    EXPECT_NE(std::string::npos, help_line.find(preset)) << help_line;
    const size_t entry = man.find(o.man_tag);
    ASSERT_NE(std::string::npos, entry) << o.man_tag;
    // The entry ends at the next .TP, or at the end of the page if none follows. Without that
    // bound, --max-query could pass on the text of --max-connections, since both ranges read "from
    // 1 to 1048576".
    const std::string text = man.substr(entry, man.find(".TP", entry) - entry);
    EXPECT_NE(std::string::npos, text.find(std::string("default ") + o.preset)) << text;
    // --listen has no numeric range, and a null pointer must not reach find.
    if (o.range != nullptr) {
      EXPECT_NE(std::string::npos, help_line.find(o.range)) << help_line;
      EXPECT_NE(std::string::npos, text.find(o.range)) << text;
    }
  }
  EXPECT_NE(std::string::npos, help.out.find("after '=' (--threads=4)")) << help.out;
  EXPECT_NE(std::string::npos, man.find(".BI \\-\\-threads= 4")) << "the manual page's --opt=value";
}

}  // namespace
}  // namespace host_test

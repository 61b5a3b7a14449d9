// `call` and `serve` answer alike, and GET and POST decode parameters as
// the host documents: a query value is JSON when it parses, else a string.
#include <stdio.h>

#include <string>
#include <vector>

#include "host/process/host_fixture.h"
#include "testkit/json_line.h"

namespace host_test {
namespace {

// The API whose list, get and delete work on the registry file. Test.Host takes its place where a
// test needs an echo, a failing handler or one that stays silent.
constexpr char kPair[] = "VORN.TEV.Server.Pair";

// One call that a test sends in more than one form. `params` goes to the command line verbatim and
// through ParseJson for HTTP, so it must be the text of a JSON object, "{}" when there is nothing
// to pass.
struct CallCase {
  const char* api;
  const char* method;
  const char* params;  // JSON object text
};

// Each test gets its own running server, while Call starts a separate host process. The two share
// only the registry file, so a test that compares them must put that file back between calls that
// change it.
class CallServeTest : public HostServeTest {
 protected:
  void SetUp() override {
    HostServeTest::SetUp();
    StartServer();
  }

  // The query form of a call: every parameter written as JSON text.
  std::string QueryOf(const std::string& api, const std::string& method,
                      const Json::Value& params) {
    // Names and values are encoded one by one, so an "&" or "=" inside the JSON text cannot split
    // a parameter. The string "name" travels as %22name%22 and the number 5 as 5, which keeps
    // their types apart on arrival. The version is fixed at 1, and `params` must be an object for
    // getMemberNames to work.
    std::string q = "api=" + UrlEncode(api) + "&version=1&method=" + UrlEncode(method);
    for (const std::string& name : params.getMemberNames()) {
      q += "&" + UrlEncode(name) + "=" + UrlEncode(vorn_test::JsonLine(params[name]));
    }
    return q;
  }

  // `params` is passed even when it is "{}", so a call with PARAMS left out is not covered through
  // this helper.
  RunResult Call(const std::string& api, const std::string& method, const std::string& params) {
    std::vector<std::string> args = ModuleArgs();
    args.insert(args.end(), {"call", api, "1", method, params});
    return RunHost(args);
  }
};

TEST_F(CallServeTest, ReadOnlyCallsGiveTheSameAnswers) {
  // The delete cases belong among the read-only calls because they lack a usable id or id_type;
  // the comparison after the loop holds them to leaving the registry alone.
  const CallCase cases[] = {
      {kPair, "list", "{}"},
      {kPair, "list", R"({"sort_by":"name","additional":["sync_shares"]})"},
      {kPair, "list", R"({"sort_by":"name","sort_direction":"desc"})"},
      {kPair, "list", R"({"offset":1,"limit":2})"},
      {kPair, "list", R"({"limit":0})"},
      {kPair, "list", R"({"offset":-1})"},
      {kPair, "list", R"({"limit":-2})"},
      {kPair, "get", R"({"id":["C4D11F03","3F2A9C10","nope","3F2A9C10"]})"},
      {kPair, "get", R"({"id":"7B41D0E5","additional":["sync_shares"]})"},
      {kPair, "get", "{}"},
      {kPair, "delete", R"({"id":"Photos"})"},
      {kPair, "delete", "{}"},
      {kPair, "delete", R"({"id":5,"id_type":"sync_share"})"},
      {"Test.Host", "fail", R"({"code":42})"},
      {"Test.Host", "twice", "{}"},
  };
  const std::string registry = SampleRegistry();
  for (const CallCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    RunResult call = Call(c.api, c.method, c.params);
    ASSERT_EQ(1u, call.out.size() - call.out.find('\n')) << "one line: " << call.out;
    // The line is kept without its newline because the bodies in HttpAnswer come without theirs.
    std::string line = call.out.substr(0, call.out.size() - 1);
    Json::Value answer = vorn_test::ParseJson(line);
    // The exit code follows the answer: 0 for success, 1 when the module answered with an error.
    // Exit code 2 is kept for errors of the host itself, as CallRefusesWhatItCannotRun checks.
    EXPECT_EQ(answer["success"].asBool() ? 0 : 1, call.exit_code) << call.err;

    Json::Value params = vorn_test::ParseJson(c.params);
    HttpAnswer post = PostCall(c.api, 1, c.method, params);
    // An error from the module is still a 200: the failure is told in the body, not by the HTTP
    // status.
    EXPECT_EQ(200, post.status);
    EXPECT_EQ(line, post.body);

    // {"id":5,"id_type":"sync_share"} becomes id=5&id_type=%22sync_share%22 here, so the module
    // should see a number and a string, just as it does from POST.
    HttpAnswer get = Get(server_->port(), server_->token(), QueryOf(c.api, c.method, params));
    EXPECT_EQ(200, get.status);
    EXPECT_EQ(line, get.body);
  }
  // None of these changed the registry.
  EXPECT_EQ(registry, vorn_test::ReadFile(vorn_test::kRegistryPath));
}

TEST_F(CallServeTest, DeletesGiveTheSameAnswersAndTheSameRegistry) {
  // The last case names ids that match nothing, one of them empty; delete still answers success
  // with null data.
  const CallCase deletes[] = {
      {kPair, "delete", R"({"id":["Photos","Music"],"id_type":"sync_share"})"},
      {kPair, "delete", R"({"id":"7B41D0E5","id_type":"client"})"},
      {kPair, "delete", R"({"id":["nope",""],"id_type":"sync_share"})"},
  };
  const std::string sample = SampleRegistry();
  for (const CallCase& c : deletes) {
    SCOPED_TRACE(c.params);
    // Both paths must start from the same file. Without the second write below, the POST would
    // find the work already done by `call`, and equal registries would prove nothing.
    vorn_test::WriteFile(vorn_test::kRegistryPath, sample);
    RunResult call = Call(c.api, c.method, c.params);
    EXPECT_EQ(0, call.exit_code) << call.err;
    EXPECT_EQ("{\"success\":true,\"data\":null}\n", call.out);
    std::string after_call = vorn_test::ReadFile(vorn_test::kRegistryPath);

    vorn_test::WriteFile(vorn_test::kRegistryPath, sample);
    HttpAnswer post = PostCall(c.api, 1, c.method, vorn_test::ParseJson(c.params));
    EXPECT_EQ(200, post.status);
    EXPECT_EQ("{\"success\":true,\"data\":null}", post.body);
    EXPECT_EQ(after_call, vorn_test::ReadFile(vorn_test::kRegistryPath));
  }
  // The first delete did change something: both paths made the same change.
  vorn_test::WriteFile(vorn_test::kRegistryPath, sample);
  RunResult call = Call(kPair, "delete", R"({"id":"Photos","id_type":"sync_share"})");
  EXPECT_EQ(0, call.exit_code) << call.err;
  // Guards the loop above: if delete never wrote anything, the two registries would be equal there
  // too.
  EXPECT_NE(sample, vorn_test::ReadFile(vorn_test::kRegistryPath));
  // `get` is the module's method, sent by POST. The delete ran in another process, so the answer
  // also shows that the running server sees the changed file: 3F2A9C10 had Photos and Documents,
  // and only Documents is left.
  HttpAnswer get = PostCall(kPair, 1, "get", vorn_test::ParseJson(R"({"id":"3F2A9C10",
      "additional":["sync_shares"]})"));
  EXPECT_EQ(R"({"success":true,"data":{"clients":[{"additional":{"sync_shares":["Documents"]},)"
            R"("id":"3F2A9C10","name":"alice-laptop"}]}})",
            get.body);
}

TEST_F(CallServeTest, QueryValuesDecodeAsJsonOrAsText) {
  // The values come in pairs that differ only in whether they parse: offset=1 is a number but
  // %221%22 is the string "1", and %5B%22sync_shares%22%5D is an array but %5B1%2C, which is
  // "[1,", stays text. An empty value does not parse either and becomes "".
  HttpAnswer a = Get(server_->port(), server_->token(),
                     "api=Test.Host&version=1&method=echo&sort_by=name&offset=1&quoted=%221%22"
                     "&additional=%5B%22sync_shares%22%5D&flag=true&nothing=null&empty="
                     "&text=a%20b&plus=a+b&obj=%7B%22k%22%3A%5B1%2Cnull%5D%7D&broken=%5B1%2C"
                     "&neg=-3&real=2.5&utf=%C3%A9");
  ASSERT_EQ(200, a.status) << a.body;
  Json::Value params = vorn_test::ParseJson(a.body)["data"]["params"];
  Json::Value expected = vorn_test::ParseJson(R"({"sort_by":"name","offset":1,"quoted":"1",
      "additional":["sync_shares"],"flag":true,"nothing":null,"empty":"","text":"a b",
      "plus":"a+b","obj":{"k":[1,null]},"broken":"[1,","neg":-3,"real":2.5,"utf":"\u00e9"})");
  // Comparing the whole object also shows that api, version and method are not passed on as
  // parameters.
  EXPECT_EQ(expected, params) << vorn_test::JsonLine(params);
  EXPECT_TRUE(params["offset"].isInt());
  EXPECT_TRUE(params["quoted"].isString());
  EXPECT_TRUE(params["nothing"].isNull());
  EXPECT_TRUE(params.isMember("nothing"));
  // "+" is a plus sign, not a space: spaces travel as %20.
}

TEST_F(CallServeTest, PostParamsArriveAsSentAndMissingParamsAreEmpty) {
  // 4294967296 is 2^32, one more than 32 unsigned bits can hold, so a narrowing on the way would
  // show. The string "1" must not turn into a number here either.
  Json::Value sent = vorn_test::ParseJson(R"({"offset":1,"s":"1","nested":{"a":[1,{"b":null}]},
      "big":4294967296,"neg":-1,"t":false})");
  HttpAnswer a = PostCall("Test.Host", 1, "echo", sent);
  ASSERT_EQ(200, a.status) << a.body;
  EXPECT_EQ(sent, vorn_test::ParseJson(a.body)["data"]["params"]);

  // Missing params, null params and an unknown member beside them all reach the handler as an
  // empty object.
  for (const char* body : {R"({"api":"Test.Host","version":1,"method":"echo"})",
                           R"({"api":"Test.Host","version":1,"method":"echo","params":null})",
                           R"({"api":"Test.Host","version":1,"method":"echo","extra":[1]})"}) {
    SCOPED_TRACE(body);
    HttpAnswer b = Post(server_->port(), server_->token(), body);
    ASSERT_EQ(200, b.status) << b.body;
    EXPECT_EQ(R"({"success":true,"data":{"params":{}}})", b.body);
  }
}

TEST_F(CallServeTest, ModuleSeesTypedQueryValues) {
  // A string offset is not an offset for list: the page starts at 0.
  HttpAnswer as_text = Get(server_->port(), server_->token(),
                           "api=VORN.TEV.Server.Pair&version=1&method=list&offset=%221%22");
  // The baseline without an offset. Whole bodies are compared, so both the reported offset and the
  // clients on the page must agree.
  HttpAnswer none =
      Get(server_->port(), server_->token(), "api=VORN.TEV.Server.Pair&version=1&method=list");
  EXPECT_EQ(none.body, as_text.body);
  HttpAnswer as_number = Get(server_->port(), server_->token(),
                             "api=VORN.TEV.Server.Pair&version=1&method=list&offset=3");
  Json::Value page = vorn_test::ParseJson(as_number.body)["data"];
  EXPECT_EQ(3, page["offset"].asInt()) << as_number.body;
  // The sample has four clients, so a page that starts at 3 holds just one.
  EXPECT_EQ(1u, page["clients"].size());
  HttpAnswer sorted = Get(server_->port(), server_->token(),
                          "api=VORN.TEV.Server.Pair&version=1&method=list&sort_by=name"
                          "&sort_direction=desc&additional=%5B%22sync_shares%22%5D");
  Json::Value clients = vorn_test::ParseJson(sorted.body)["data"]["clients"];
  ASSERT_EQ(4u, clients.size()) << sorted.body;
  // Descending order runs Reception PC, design-mac, Build server, alice-laptop. Case is ignored:
  // in byte order the capitals would sort before the small letters, and design-mac would come
  // first here.
  EXPECT_EQ("Reception PC", clients[0]["name"].asString());
  EXPECT_EQ("alice-laptop", clients[3]["name"].asString());
  EXPECT_EQ("Videos", clients[0]["additional"]["sync_shares"][0].asString());
}

TEST_F(CallServeTest, CallRefusesWhatItCannotRun) {
  // Each row follows the module arguments, so the empty row leaves the host with those alone. The
  // silent and throw rows do reach a handler; having no answer to print, the host reports them as
  // its own errors.
  struct {
    std::vector<std::string> args;
    const char* message_part;
  } cases[] = {
      {{"call", kPair, "1", "lst"}, "unknown method"},
      {{"call", "VORN.Nope", "1", "list"}, "unknown API"},
      {{"call", kPair, "2", "list"}, "unknown API version"},
      {{"call", kPair, "1", "list", "[1]"}, "PARAMS is not a JSON object"},
      {{"call", kPair, "1", "list", "sort_by=name"}, "PARAMS is not a JSON object"},
      {{"call", kPair, "1", "list", "{\"a\":1} x"}, "PARAMS is not a JSON object"},
      {{"call", kPair, "one", "list"}, "VERSION must be an integer"},
      {{"call", kPair, "1"}, "call wants"},
      {{"call", kPair, "1", "list", "{}", "extra"}, "call wants"},
      {{"call", "Test.Host", "1", "silent"}, "gave no answer"},
      {{"call", "Test.Host", "1", "throw"}, "handler failed"},
      {{"call", kPair, "1", "list", "--listen", "127.0.0.1:1"}, "are for serve"},
      {{"frobnicate"}, "unknown subcommand"},
      {{}, "no subcommand"},
      {{"call", kPair, "1", "list", "--bogus"}, "unknown option"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = ModuleArgs();
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.message_part);
    RunResult r = RunHost(args);
    EXPECT_EQ(2, r.exit_code);
    // Standard output stays empty on a host error, so a caller that reads answers from it never
    // gets a message in their place.
    EXPECT_EQ("", r.out);
    EXPECT_EQ(0u, r.err.find("webapi-host: ")) << r.err;
    EXPECT_EQ(r.err.size() - 1, r.err.find('\n')) << "one line: " << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.message_part)) << r.err;
  }
  // A module that cannot be loaded is a host error too.
  RunResult missing = RunHost({"--module", "/nonexistent/mod.so", "call", kPair, "1", "list"});
  EXPECT_EQ(2, missing.exit_code);
  EXPECT_NE(std::string::npos, missing.err.find("cannot load module /nonexistent/mod.so"))
      << missing.err;
  // Without --module the build's own module answers.
  RunResult by_default = RunHost({"call", kPair, "1", "get", R"({"id":"7B41D0E5"})"});
  EXPECT_EQ(0, by_default.exit_code) << by_default.err;
  // The newline is a literal of its own because a raw string would keep the backslash and the n as
  // two characters.
  EXPECT_EQ(R"({"success":true,"data":{"clients":[{"id":"7B41D0E5","name":"Build server"}]}})"
            "\n",
            by_default.out);
}

TEST_F(CallServeTest, ModuleLogLinesReachStandardError) {
  // Replaces the sample after the server has started; both paths must fail on the new content, so
  // the server cannot be answering from an earlier reading.
  vorn_test::WriteFile(vorn_test::kRegistryPath, "[SHARE_A]\nnot a value line\n");
  RunResult call = Call(kPair, "list", "{}");
  // The module did answer, with an error, so this is 1 and not the 2 of a host error.
  EXPECT_EQ(1, call.exit_code);
  EXPECT_EQ("{\"success\":false,\"error\":{\"code\":705}}\n", call.out);
  EXPECT_NE(std::string::npos, call.err.find("list:44 Fail to enumerate vornTEV.info sections."))
      << call.err;

  HttpAnswer post = PostCall(kPair, 1, "list", vorn_test::ParseJson("{}"));
  EXPECT_EQ(200, post.status);
  EXPECT_EQ("{\"success\":false,\"error\":{\"code\":705}}", post.body);
  // The log is read once the server has ended, when nothing more can be added to it.
  ASSERT_EQ(0, server_->Stop());
  const std::string err = server_->Stderr();
  EXPECT_NE(std::string::npos, err.find("list:44 Fail to enumerate vornTEV.info sections.")) << err;
  // The server's own line for the call holds the HTTP status and the module's error code side by
  // side, since the status alone would look like success.
  EXPECT_NE(std::string::npos, err.find("VORN.TEV.Server.Pair/1/list -> 200 error 705 ")) << err;
  server_.reset();
}

// Runs `command` with bash; its standard output.
std::string Shell(const std::vector<std::string>& argv) {
  // popen takes one command line and gives it to sh, so each argument is put in single quotes to
  // arrive unchanged. Callers that need bash name it as the first argument.
  std::string cmd;
  for (const std::string& a : argv) {
    std::string quoted = "'";
    // A single quote cannot stand inside single quotes: the string is closed, an escaped quote
    // added and the string opened again, so it's becomes 'it'\''s'.
    for (char c : a) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    cmd += quoted + "' ";
  }
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  // A failed start gives an empty string and no test failure here; it shows in what the caller
  // checks.
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose gives the wait status, which is 0 only for a normal exit with code 0. The output is
  // returned in either case.
  EXPECT_EQ(0, pclose(p)) << cmd;
  return out;
}

// The curl lines that the demo prints for `url` and `token_file`, taken
// from the demo script's own printing function.
std::vector<std::string> DemoCurlLines(const std::string& url, const std::string& token_file) {
  // sed cuts the function out of the script, up to the first line that starts with "}", and eval
  // defines it, so the rest of the demo never runs. "demo" fills $0, which makes the script $1,
  // the token file $2 and the URL $3. The function's header and its closing brace must therefore
  // stay at the start of their lines.
  std::string printed =
      Shell({"bash", "-c",
             "set -eu; eval \"$(sed -n '/^print_curl_lines() {/,/^}/p' \"$1\")\"; token=$2; "
             "print_curl_lines \"$3\"",
             "demo", VORN_DEMO_SCRIPT, token_file, url});
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < printed.size()) {
    size_t end = printed.find('\n', at);
    // A last line without a newline is still taken; `at` then moves past the end and the loop
    // stops.
    if (end == std::string::npos) end = printed.size();
    std::string line = printed.substr(at, end - at);
    // Only lines with "curl " in the first column count, so an indented command would be missed.
    if (line.compare(0, 5, "curl ") == 0) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

TEST_F(CallServeTest, SampleAnswersTheDemoRequestsAsPrinted) {
  // The demo's three lines, run as printed against the sample registry.
  const std::string url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/webapi";
  std::vector<std::string> lines = DemoCurlLines(url, server_->token_file());
  // This has to stop the test: the loop below indexes `expected` by the number of lines, and a
  // fourth line would read past its end.
  ASSERT_EQ(3u, lines.size()) << "the demo prints a list, a get and a delete";
  // The order is that of the printed lines, which all run against one registry. C4D11F03 has a
  // share but no client section, so get gives it an empty name, and the list's total of 4 leaves
  // it out.
  const char* expected[] = {
      // list, sorted by name, with shares
      R"({"success":true,"data":{"clients":[)"
      R"({"additional":{"sync_shares":["Photos","Documents"]},"id":"3F2A9C10",)"
      R"("name":"alice-laptop"},)"
      R"({"additional":{"sync_shares":["Builds"]},"id":"7B41D0E5","name":"Build server"},)"
      R"({"additional":{"sync_shares":["Music","Projects"]},"id":"90C2E7AA","name":"design-mac"},)"
      R"({"additional":{"sync_shares":["Videos"]},"id":"E8F0A6B2","name":"Reception PC"}],)"
      R"("offset":0,"total":4}})",
      // get of two ids, one without a client section
      R"({"success":true,"data":{"clients":[)"
      R"({"additional":{"sync_shares":["Photos","Documents"]},"id":"3F2A9C10",)"
      R"("name":"alice-laptop"},)"
      R"({"additional":{"sync_shares":["Archive"]},"id":"C4D11F03","name":""}]}})",
      // delete of the share Music
      R"({"success":true,"data":null})",
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(std::string(expected[i]) + "\n", Shell({"bash", "-c", lines[i]}));
  }
  // The delete unpaired the share Music, and changed nothing else.
  std::string unpaired = SampleRegistry();
  // Must match the sample byte for byte, tabs included, because it is searched for as plain text.
  const std::string music =
      "[SHARE_Music]\n\tRunningID=\"90C2E7AA\"\n"
      "\tCompleteID=\"90C2E7AA-music-0001\"\n";
  size_t at = unpaired.find(music);
  ASSERT_NE(std::string::npos, at) << "the sample has changed";
  // A delete of a share keeps its section and empties both values; the comparison of the whole
  // file then catches a change anywhere else.
  unpaired.replace(at, music.size(), "[SHARE_Music]\n\tRunningID=\"\"\n\tCompleteID=\"\"\n");
  EXPECT_EQ(unpaired, vorn_test::ReadFile(vorn_test::kRegistryPath));
  HttpAnswer get = PostCall(
      kPair, 1, "get", vorn_test::ParseJson(R"({"id":"90C2E7AA","additional":["sync_shares"]})"));
  // design-mac had Music and Projects in the list above; only Projects is left.
  EXPECT_EQ(R"({"success":true,"data":{"clients":[{"additional":{"sync_shares":["Projects"]},)"
            R"("id":"90C2E7AA","name":"design-mac"}]}})",
            get.body);
}

}  // namespace
}  // namespace host_test

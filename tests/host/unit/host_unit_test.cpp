// The host's pieces on their own: the answer envelope, bearer checks, the
// token file, request screening and body decoding (strict JSON and numbers:
// host_core_test.cpp; the --listen syntax: host_cli_test.cpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness/harness.h"
#include "host/api/api_call.h"
#include "host/auth/token.h"
#include "host/core/free_memory.h"
#include "host/core/json_text.h"
#include "host/http/body_decoding.h"
#include "host/http/http_answer.h"
#include "host/http/request_screen.h"
#include "testkit/files.h"

namespace {

// Calls the host's functions directly, without a running server, and compares exact texts,
// statuses and verdicts. The token tests work on real files in a temporary directory, because
// owner, mode and link type are part of what is judged. Screening is given a request head and a
// token and settles whether to go on and whether to close; decoding then has its own test, which
// holds a compressed body to a size limit. The last test has no result to compare beyond a task
// count: it runs trims and allocations on several threads and passes if they all finish.
class HostJsonTest : public vorn_test::IsolatedTest {};

TEST_F(HostJsonTest, EnvelopePutsSuccessFirst) {
  webapi_host::CallResult ok;
  ok.kind = webapi_host::CallResult::kAnswered;
  ok.success = true;
  Json::Value page;
  page["total"] = 0;
  webapi_host::AppendSuccessEnvelope(page, &ok.text);
  EXPECT_EQ("{\"success\":true,\"data\":{\"total\":0}}", webapi_host::EnvelopeText(ok));
  // Emptied so that the second check sees one envelope alone.
  ok.text.clear();
  // A default Json::Value is null, and the data member is still written, as null, rather than left
  // out.
  webapi_host::AppendSuccessEnvelope(Json::Value(), &ok.text);
  EXPECT_EQ("{\"success\":true,\"data\":null}", webapi_host::EnvelopeText(ok));

  webapi_host::CallResult failed;
  failed.kind = webapi_host::CallResult::kAnswered;
  // No text is set, so the error envelope is built from the code alone.
  failed.code = 709;
  EXPECT_EQ("{\"success\":false,\"error\":{\"code\":709}}", webapi_host::EnvelopeText(failed));
  // A fault of the host carries a message where a failed call carries a code, and quotes in it are
  // escaped to keep the JSON valid.
  EXPECT_EQ("{\"success\":false,\"error\":{\"message\":\"a \\\"b\\\"\"}}",
            webapi_host::HostFaultText("a \"b\""));
}

class HostTokenTest : public vorn_test::IsolatedTest {
 protected:
  // The base fixture goes first. Without a temporary directory the paths below would start at the
  // root, so the test stops here.
  void SetUp() override {
    IsolatedTest::SetUp();
    ASSERT_FALSE(temp_.path().empty());
  }
  // Must stay declared before dir_, which is bound from it when the fixture is built.
  vorn_test::TempDir temp_;
  const std::string& dir_ = temp_.path();
};

TEST_F(HostTokenTest, CreatesA256BitHexTokenMode0600EvenUnderAPermissiveUmask) {
  const std::string path = dir_ + "/token";
  // With a umask of 0 nothing is masked off, so the 0600 checked below must come from the loader
  // itself.
  mode_t old = umask(0);
  std::string token;
  bool created = false;
  std::string error;
  bool ok = webapi_host::LoadOrCreateToken(path, &token, &created, &error);
  // Put back before the first assertion: a failed one returns at once and would leave the whole
  // process with a umask of 0.
  umask(old);
  ASSERT_TRUE(ok) << error;
  EXPECT_TRUE(created);
  // 256 bits at 4 bits a digit are 64 hex digits.
  ASSERT_EQ(64u, token.size());
  EXPECT_EQ(std::string::npos, token.find_first_not_of("0123456789abcdef"));
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  // The mask keeps the setuid, setgid and sticky bits too, so none of those may be set either.
  EXPECT_EQ(0600u, st.st_mode & 07777);
  // The newline is in the file only, not in the token handed back.
  EXPECT_EQ(token + "\n", vorn_test::ReadFile(path));

  // The second start reads the same token back and creates nothing.
  std::string again;
  ASSERT_TRUE(webapi_host::LoadOrCreateToken(path, &again, &created, &error)) << error;
  // Still true from the first call, so this shows the loader writes the flag on a plain read as
  // well.
  EXPECT_FALSE(created);
  EXPECT_EQ(token, again);

  // Two fresh files get different tokens.
  std::string other;
  ASSERT_TRUE(webapi_host::LoadOrCreateToken(dir_ + "/token2", &other, &created, &error));
  EXPECT_NE(token, other);
}

// Writes a private token file (mode 0600), as an administrator would.
void WritePrivate(const std::string& path, const std::string& text) {
  vorn_test::WriteFile(path, text);
  // Set explicitly because the mode of a new file depends on the umask. A failed assertion leaves
  // only this helper; the calling test goes on.
  ASSERT_EQ(0, chmod(path.c_str(), 0600));
}

TEST_F(HostTokenTest, ReadsAGivenTokenAndRefusesFilesThatCannotBeTrusted) {
  const std::string hex32 = "0123456789abcdefABCDEF0123456789";
  // Blanks and line ends around the token are dropped, and its mix of upper and lower case comes
  // back as written.
  WritePrivate(dir_ + "/given", "  " + hex32 + "\r\n\n");
  std::string token;
  // Starts as true so that the false expected below has to be written by the loader.
  bool created = true;
  std::string error;
  ASSERT_TRUE(webapi_host::LoadOrCreateToken(dir_ + "/given", &token, &created, &error)) << error;
  EXPECT_FALSE(created);
  EXPECT_EQ(hex32, token);

  WritePrivate(dir_ + "/empty", " \n");
  WritePrivate(dir_ + "/spaced", hex32 + " " + hex32 + "\n");
  // One byte past the limit and all hex digits, so size is the only thing wrong with it.
  WritePrivate(dir_ + "/huge", std::string(webapi_host::kMaxTokenFileBytes + 1, 'a'));
  WritePrivate(dir_ + "/short", hex32.substr(1) + "\n");  // 124 bits
  WritePrivate(dir_ + "/one", "7\n");
  WritePrivate(dir_ + "/not-hex", "s3cr3t-Token_value.~+/=s3cr3t-Token\n");
  WritePrivate(dir_ + "/group", hex32);
  chmod((dir_ + "/group").c_str(), 0640);
  WritePrivate(dir_ + "/world", hex32);
  chmod((dir_ + "/world").c_str(), 0666);
  WritePrivate(dir_ + "/foreign", hex32);
  // Giving a file to another user needs privilege on Linux; without it the test stops at this
  // assertion.
  ASSERT_EQ(0, chown((dir_ + "/foreign").c_str(), 65534, 65534));
  // The target is the file accepted above, so the refusal can only be for the link.
  ASSERT_EQ(0, symlink((dir_ + "/given").c_str(), (dir_ + "/link").c_str()));
  ASSERT_EQ(0, mkdir((dir_ + "/adir").c_str(), 0700));
  ASSERT_EQ(0, symlink((dir_ + "/nowhere").c_str(), (dir_ + "/dangling").c_str()));
  ASSERT_EQ(0, mkdir((dir_ + "/open").c_str(), 0700));
  // A separate chmod, since mkdir's mode is cut by the umask: 0777 under a umask of 022 would come
  // out as 0755.
  ASSERT_EQ(0, chmod((dir_ + "/open").c_str(), 0777));
  // The file itself is private and well formed; what is refused is the directory, where others
  // could replace it.
  WritePrivate(dir_ + "/open/token", hex32);
  ASSERT_EQ(0, mkdir((dir_ + "/theirs").c_str(), 0700));
  ASSERT_EQ(0, chown((dir_ + "/theirs").c_str(), 65534, 65534));
  struct {
    std::string path;
    // A piece of the expected message, so each file must be refused for its own reason and not
    // merely refused.
    const char* part;
  } bad[] = {
      {dir_ + "/empty", "holds no token"},
      {dir_ + "/spaced", "cannot have"},
      {dir_ + "/huge", "too large"},
      {dir_ + "/short", "holds a token of 31 hex digits; it must hold one token of at least 32"},
      {dir_ + "/one", "holds a token of 1 hex digits"},
      {dir_ + "/not-hex", "not hex digits"},
      {dir_ + "/group",
       "can be read or written by group or others (mode 0640); make it "
       "private: chmod 600"},
      {dir_ + "/world", "(mode 0666)"},
      {dir_ + "/foreign", "belongs to uid 65534, not to the server's user"},
      {dir_ + "/link", "is a symbolic link"},
      {dir_ + "/adir", "not a regular file"},
      {dir_ + "/missing-dir/token", "cannot create"},
      // A dangling link is never followed to create a file at its target.
      {dir_ + "/dangling", "is a symbolic link"},
      {dir_ + "/open/token", "can be written by group or others (mode 0777)"},
      {dir_ + "/open/new-token", "can be written by group or others"},
      {dir_ + "/theirs/new-token", "belongs to another user"},
      {"", "no token file"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.path);
    std::string t;
    std::string e;
    EXPECT_FALSE(webapi_host::LoadOrCreateToken(b.path, &t, &created, &e));
    EXPECT_NE(std::string::npos, e.find(b.part)) << e;
    EXPECT_EQ(std::string::npos, e.find(hex32)) << "the refusal shows the token";
  }
  // The refusals must also leave nothing behind: no file at the dangling link's target, and none
  // in the two unsuitable directories.
  EXPECT_NE(0, access((dir_ + "/nowhere").c_str(), F_OK));
  EXPECT_NE(0, access((dir_ + "/open/new-token").c_str(), F_OK));
  EXPECT_NE(0, access((dir_ + "/theirs/new-token").c_str(), F_OK));
}

TEST_F(HostTokenTest, BearerChecks) {
  const std::string tok = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  using webapi_host::Credential;
  struct {
    // Tells a request without the header (missing) from one whose header is empty (malformed).
    bool present;
    std::string header;
    Credential expected;
  } cases[] = {
      {true, "Bearer " + tok, Credential::kValid},
      {true, "bearer " + tok, Credential::kValid},
      {true, "BEARER   " + tok, Credential::kValid},
      {false, "", Credential::kMissing},
      {true, "", Credential::kMalformed},
      {true, "Bearer", Credential::kMalformed},
      {true, "Bearer ", Credential::kMalformed},
      {true, "Basic " + tok, Credential::kMalformed},
      {true, "Bearer" + tok, Credential::kMalformed},
      {true, "Bearer " + tok + " extra", Credential::kMalformed},
      {true, tok, Credential::kMalformed},
      {true, "Bearer " + tok.substr(0, 63), Credential::kWrong},
      {true, "Bearer " + tok + "0", Credential::kWrong},
      {true, "Bearer " + tok.substr(0, 63) + "e", Credential::kWrong},
      {true, "Bearer x", Credential::kWrong},
  };
  // The scheme matches in any case and may be followed by several spaces. A header of the wrong
  // shape is malformed; a well-shaped one with another value is wrong, whether it is one digit
  // short, one digit long or differs only in the last digit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(c.expected, webapi_host::CheckBearer(c.present, c.header, tok));
  }
  EXPECT_TRUE(webapi_host::TokensEqual(tok, tok));
  EXPECT_FALSE(webapi_host::TokensEqual("", ""));  // an empty token never matches
  EXPECT_FALSE(webapi_host::TokensEqual(tok, ""));
  EXPECT_FALSE(webapi_host::TokensEqual(tok, tok + tok));
}

class HostScreenTest : public vorn_test::IsolatedTest {};

// The verdict from a request head alone: the first fault wins, in the
// order Host, route, credential, query, framing, length, coding.
TEST_F(HostScreenTest, VerdictsFromTheHead) {
  const std::string tok(64, 'a');
  const std::pair<std::string, std::string> auth{"Authorization", "Bearer " + tok};
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct {
    const char* what;
    std::string method;
    std::string target;
    Fields fields;
    int status;  // 0: goes on
    // In these rows a refusal closes when the head announces a body, since unread body bytes would
    // otherwise be taken for the next request. Thus POST /x without a length gets 404 and stays
    // open, while a Host fault closes even without a body.
    bool close;
    int version = 0;  // 0: HTTP/1.1 with a Host line added; else as given
  } cases[] = {
      {"api GET", "GET", "/webapi?api=a", {auth}, 0, false},
      {"api GET with a body", "GET", "/webapi", {auth, {"Content-Length", "5"}}, 0, true},
      {"page", "GET", "/", {}, 0, false},
      {"page with a body", "GET", "/", {{"Transfer-Encoding", "chunked"}}, 0, true},
      {"unknown page file", "GET", "/ui/none", {}, 404, false},
      {"page POST", "POST", "/", {{"Content-Length", "3"}}, 405, true},
      {"other path, no credential", "POST", "/x", {}, 404, false},
      {"HEAD", "HEAD", "/webapi", {auth}, 405, false},
      {"no credential, body", "POST", "/webapi", {{"Content-Length", "9"}}, 401, true},
      {"no credential beats a bad length", "POST", "/webapi", {{"Content-Length", "x"}}, 401, true},
      {"query over the limit", "GET", "/webapi?" + std::string(101, 'q'), {auth}, 414, false},
      {"both framings",
       "POST",
       "/webapi",
       {auth, {"Content-Length", "2"}, {"Transfer-Encoding", "chunked"}},
       400,
       true},
      {"gzip transfer coding", "POST", "/webapi", {auth, {"Transfer-Encoding", "gzip"}}, 501, true},
      {"length over the limit", "POST", "/webapi", {auth, {"content-length", "1001"}}, 413, true},
      {"length at the limit", "POST", "/webapi", {auth, {"Content-Length", "1000"}}, 0, false},
      {"gzip body",
       "POST",
       "/webapi",
       {auth, {"Content-Length", "9"}, {"Content-Encoding", "gzip"}},
       0,
       false},
      {"brotli body",
       "POST",
       "/webapi",
       {auth, {"Content-Length", "9"}, {"Content-Encoding", "br"}},
       415,
       true},
      {"two codings",
       "POST",
       "/webapi",
       {auth, {"Content-Length", "9"}, {"Content-Encoding", "gzip"}, {"Content-Encoding", "gzip"}},
       415,
       true},
      {"HTTP/1.1 without Host", "GET", "/", {}, 400, true, 11},
      {"HTTP/1.1 with two Host lines", "GET", "/", {{"Host", "a"}, {"host", "a"}}, 400, true, 11},
      {"HTTP/1.1, Host before the credential",
       "POST",
       "/webapi",
       {{"Content-Length", "9"}},
       400,
       true,
       11},
      {"HTTP/1.1 with an empty Host", "GET", "/", {{"Host", ""}}, 0, false, 11},
      {"HTTP/1.0 without Host", "GET", "/webapi?api=a", {auth}, 0, false, 10},
      {"HTTP/1.0 with two Host lines", "GET", "/", {{"Host", "a"}, {"Host", "b"}}, 400, true, 10},
  };
  // Small limits let the rows sit right at the edge: a length of 1000 passes and 1001 gets 413,
  // and a query of 101 characters gets 414.
  webapi_host::ServerLimits limits;
  limits.max_body = 1000;
  limits.max_query = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    webapi_host::RequestHead head{c.method, c.target, c.fields, c.version == 0 ? 11 : c.version};
    // Added only for rows that leave the version at 0, so those about Host keep exactly the lines
    // they list.
    if (c.version == 0) head.fields.insert(head.fields.begin(), {"Host", "x"});
    webapi_host::Verdict v = webapi_host::ScreenRequest(head, limits, tok);
    EXPECT_EQ(c.status == 0, v.go_on);
    if (c.status != 0) {
      // A head that goes on has no refusal to compare.
      EXPECT_EQ(c.status, v.refusal.status);
    }
    EXPECT_EQ(c.close, v.close_after);
  }
}

TEST_F(HostScreenTest, CompressedBodiesAreHeldToTheLimitWhileDecoded) {
  // 64 MiB of zeros in a few kB of gzip: stopped at the limit, not grown.
  std::string zeros(64 << 20, '\0');
  std::string packed;
  {
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip wrapper instead of its own.
    ASSERT_EQ(Z_OK, deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY));
    // deflateBound gives room for the worst case, so a single call with Z_FINISH can reach the end
    // of the stream.
    packed.resize(deflateBound(&z, zeros.size()));
    z.next_in = reinterpret_cast<Bytef*>(&zeros[0]);
    z.avail_in = static_cast<uInt>(zeros.size());
    z.next_out = reinterpret_cast<Bytef*>(&packed[0]);
    z.avail_out = static_cast<uInt>(packed.size());
    ASSERT_EQ(Z_STREAM_END, deflate(&z, Z_FINISH));
    // Cut to what was written, so that no spare zero bytes follow the gzip data.
    packed.resize(z.total_out);
    deflateEnd(&z);
  }
  // Guards the test itself: the input must really be small, here over 300 times smaller than what
  // it unpacks to.
  ASSERT_LT(packed.size(), 200000u);
  using webapi_host::ContentCoding;
  using webapi_host::Decoded;
  std::string out;
  EXPECT_EQ(Decoded::kTooLarge,
            webapi_host::DecodeBodyCoding(ContentCoding::kGzip, packed, 1 << 20, &out));
  // Output may be left over from the stopped decoding, but not beyond the limit of 1 MiB.
  EXPECT_LE(out.size(), static_cast<size_t>(1 << 20));
  // The limit is inclusive: the body unpacks to exactly 64 MiB and is accepted.
  EXPECT_EQ(Decoded::kOk,
            webapi_host::DecodeBodyCoding(ContentCoding::kGzip, packed, 64 << 20, &out));
  // The same string is passed again without being cleared, so the exact size also shows that
  // nothing from the stopped attempt remains in front.
  EXPECT_EQ(zeros.size(), out.size());
  // A stream cut off after 100 bytes is invalid, not a shorter body.
  EXPECT_EQ(Decoded::kInvalid, webapi_host::DecodeBodyCoding(ContentCoding::kGzip,
                                                             packed.substr(0, 100), 1 << 20, &out));
  EXPECT_EQ(Decoded::kInvalid,
            webapi_host::DecodeBodyCoding(ContentCoding::kDeflate, "not zlib", 1 << 20, &out));
}

// Giving memory back from many threads at once, while others allocate:
// glibc's trim covers every arena, so a sweep without mimalloc is one task
// (none under a sanitizer, whose allocator glibc's trim must not touch),
// and callers that meet are safe (concurrent trims crashed under ASan).
TEST(HostFreeMemoryTest, OneTrimAtATimeFromAnyNumberOfThreads) {
  // The tasks are kept here rather than run, so that several threads can run the same ones at once
  // below.
  std::vector<std::function<void()>> posted;
  const size_t tasks =
      webapi_host::SweepThreads(8, [&](std::function<void()> task) { posted.push_back(task); });
  EXPECT_EQ(posted.size(), tasks);
  EXPECT_LE(tasks, 1u) << "without mimalloc one thread trims for all";
  // Holds every thread back until all eight exist, so that their work overlaps.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The index is captured by value because the loop goes on changing it; the rest is shared by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) {
        // Four threads trim while the other four allocate and free.
        if (t % 2 == 0) {
          webapi_host::GiveBackFreeMemory();
          for (auto& task : posted) task();
        } else {
          // Sizes run from 64 KiB to 512 KiB and start over every eight rounds, so the trims meet
          // blocks of different sizes.
          auto block = std::make_unique<char[]>(static_cast<size_t>(64 << 10) * (1 + i % 8));
          block[0] = 1;
        }
      }
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();
}

}  // namespace

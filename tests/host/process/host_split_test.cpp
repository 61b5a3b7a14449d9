// The split host: `webapi-host registry` (the modules, the registry work
// and the audit lines) and `serve --registry-socket` (the network side,
// no module) as two child processes on the test's registry.
//   - they answer list, get and delete with the very bytes of the host in
//     one process, write the same audit lines (from the registry process
//     only) and show them on /audit and /metrics;
//   - a peer whose uid may not call is refused;
//   - a registry process killed mid-delete gives 502, leaves the registry
//     file whole, and once started again the next request works; a
//     network side killed mid-call leaves the registry process serving;
//   - hostile frames straight at the registry socket close only their own
//     connection;
//   - the registry process gives the memory of large answers back once
//     it is quiet.
#include <fcntl.h>
#include <grp.h>
#include <httplib.h>
#include <pwd.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness/harness.h"
#include "host/process/host_fixture.h"
#include "host/process/host_process.h"
#include "platform/vlibc.h"
#include "testkit/child.h"
#include "testkit/files.h"
#include "testkit/isolation.h"
#include "testkit/json_line.h"

namespace host_test {
namespace {

using namespace std::chrono_literals;

constexpr int kSemKey = 0x02980298;  // the registry's semaphore
constexpr char kPair[] = "VORN.TEV.Server.Pair";

// A `webapi-host registry` child on a socket of its own.
class RegistryProcess {
 public:
  explicit RegistryProcess(const std::string& socket, std::vector<std::string> extra = {})
      : socket_(socket), extra_(std::move(extra)) {}
  ~RegistryProcess() { Stop(SIGKILL); }

  // Starts it and waits until it listens; false with *error.
  bool Start(std::string* error) {
    std::vector<std::string> args = {VORN_WEBAPI_HOST};
    for (const std::string& a : ModuleArgs()) args.push_back(a);
    args.insert(args.end(), {"--lock-wait", "20", "registry", "--socket", socket_});
    args.insert(args.end(), extra_.begin(), extra_.end());
    pid_ = fork();
    if (pid_ == 0) {
      const int out = open((dir_.path() + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = open((dir_.path() + "/err").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (out < 0 || err < 0) _exit(120);
      dup2(out, 1);
      dup2(err, 2);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(121);
    }
    for (auto end = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < end;) {
      if (Stdout().find("registry listening on") != std::string::npos) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        *error = "registry exited: " + Stderr();
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    *error = "registry did not start: " + Stderr();
    return false;
  }
  // Sends `sig` and collects it: its exit code, -1 after a signal.
  int Stop(int sig = SIGTERM) {
    if (pid_ <= 0) return -1;
    kill(pid_, sig);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  bool Running() const {
    int status = 0;
    return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0;
  }
  pid_t pid() const { return pid_; }
  std::string Stdout() const { return vorn_test::ReadWholeFile(dir_.path() + "/out"); }
  std::string Stderr() const { return vorn_test::ReadWholeFile(dir_.path() + "/err"); }

 private:
  vorn_test::TempDir dir_;
  const std::string socket_;
  const std::vector<std::string> extra_;
  pid_t pid_ = -1;
};

// The lines of `text` that start with "webapi-host: audit ".
std::vector<std::string> AuditLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (line.rfind("webapi-host: audit ", 0) == 0) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

// The GET answer's body at `path`, with the token.
std::string GetPage(int port, const std::string& token, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);
  httplib::Result res = client.Get(path.c_str(), {{"Authorization", "Bearer " + token}});
  return res ? std::to_string(res->status) + " " + res->body : "no answer";
}

// The lines of a metrics page that start with `prefix`.
std::string MetricLines(const std::string& page, const std::string& prefix) {
  std::string out;
  size_t at = 0;
  while ((at = page.find("\n" + prefix, at)) != std::string::npos) {
    const size_t end = page.find('\n', at + 1);
    out += page.substr(at + 1, end - at);
    at = end;
  }
  return out;
}

// The "unpairings" of an /audit page without their times.
Json::Value Unpairings(const std::string& answer) {
  Json::Value page = vorn_test::ParseJson(answer.substr(answer.find(' ') + 1));
  Json::Value kept = page["data"]["unpairings"];
  for (Json::Value& entry : kept) entry.removeMember("time");
  return kept;
}

// True once `done` is, within 10 s.
template <typename Done>
bool Eventually(Done done) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// A child that takes the registry semaphore and holds it until killed.
int HoldSemaphore(const vorn_test::ChildPipe& parent) {
  alarm(60);
  const int h = VLIBCSemOpen(kSemKey);
  parent.Send((h >= 0 && VLIBCSemLock(h) == 0) ? 1 : 0);
  pause();
  return 0;
}

// Waits until a process waits for the semaphore (a delete blocked in it).
bool SomeoneWaitsForSemaphore() {
  const int semid = semget(kSemKey, 1, 0);
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (semid >= 0 && semctl(semid, 0, GETNCNT) > 0) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

class HostSplitTest : public vorn_test::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    InstallSample();
    socket_ = dir_.path() + "/registry.sock";
  }
  // The registry process and a network side on it; extra serve options.
  void StartSplit(const std::vector<std::string>& serve_extra = {}) {
    registry_ = std::make_unique<RegistryProcess>(socket_);
    std::string error;
    ASSERT_TRUE(registry_->Start(&error)) << error;
    StartNetworkSide(serve_extra);
  }
  void StartNetworkSide(const std::vector<std::string>& extra = {}) {
    split_ = std::make_unique<HostServer>();
    std::vector<std::string> args = {"--registry-socket", socket_};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string error;
    ASSERT_TRUE(split_->Start(args, &error)) << error;
  }
  HttpAnswer SplitPost(const std::string& body) {
    return Post(split_->port(), split_->token(), body);
  }

  vorn_test::TempDir dir_;
  std::string socket_;
  std::unique_ptr<RegistryProcess> registry_;
  std::unique_ptr<HostServer> split_;
};

// Every answer, audit line, /audit entry and audit counter of the split
// host is the in-process host's, on the same registry; the read-only
// token is refused by both alike.
TEST_F(HostSplitTest, AnswersAndAuditAreTheInProcessHostsOwn) {
  vorn_test::TempDir tokens;
  const std::string read_token_file = tokens.path() + "/read-token";
  HostServer local;
  std::vector<std::string> local_args = ModuleArgs();
  local_args.insert(local_args.end(), {"--read-token-file", read_token_file});
  std::string error;
  ASSERT_TRUE(local.Start(local_args, &error)) << error;
  StartSplit({"--read-token-file", read_token_file});
  const std::string read_token = [&] {
    std::string t = vorn_test::ReadWholeFile(read_token_file);
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
  }();
  // The two servers made their own full tokens; each is asked with its own.
  auto reads = [](const std::string& p) { return vorn_test::ParseJson(p); };
  const std::vector<std::string> reads_bodies = {
      CallBody(kPair, 1, "list", reads("{}")),
      CallBody(kPair, 1, "list", reads(R"({"sort_by":"name","additional":["sync_shares"]})")),
      CallBody(kPair, 1, "list", reads(R"({"offset":1,"limit":2})")),
      CallBody(kPair, 1, "list", reads(R"({"sort_by":7})")),
      CallBody(kPair, 1, "get", reads(R"({"id":["3F2A9C10","E8F0A6B2"]})")),
      CallBody(kPair, 1, "get", reads("{\"id\":\"\xea\xff\"}")),
      CallBody(kPair, 2, "list", reads("{}")),
      CallBody("Test.Host", 1, "throw", reads("{}")),
      CallBody("Test.Host", 1, "fail", reads(R"({"code":704})")),
  };
  for (const std::string& body : reads_bodies) {
    const HttpAnswer a = Post(local.port(), local.token(), body);
    const HttpAnswer b = SplitPost(body);
    EXPECT_EQ(b.status, a.status) << body;
    EXPECT_EQ(b.body, a.body) << body;
    EXPECT_EQ(Post(split_->port(), read_token, body).body,
              Post(local.port(), read_token, body).body)
        << body;
  }
  EXPECT_EQ(
      Get(split_->port(), split_->token(), "api=VORN.TEV.Server.Pair&version=1&method=list").body,
      Get(local.port(), local.token(), "api=VORN.TEV.Server.Pair&version=1&method=list").body);

  // Each delete on the sample registry as it was: the same answer and the
  // same registry file after it.
  const std::vector<std::string> deletes = {
      CallBody(kPair, 1, "delete", reads(R"({"id":"Music","id_type":"sync_share"})")),
      CallBody(kPair, 1, "delete", reads(R"({"id":["7B41D0E5"],"id_type":"client"})")),
      CallBody(kPair, 1, "delete", reads(R"({"id":"nope","id_type":"client"})")),
      CallBody(kPair, 1, "delete", reads("{\"id\":\"a\\u0000\xc3\"}")),
      CallBody("Test.Host", 1, "delete", reads(R"({"id":"x"})")),
  };
  for (const std::string& body : deletes) {
    InstallSample();
    const HttpAnswer a = Post(local.port(), local.token(), body);
    const std::string a_file = vorn_test::ReadWholeFile(vorn_test::kRegistryPath);
    InstallSample();
    const HttpAnswer b = SplitPost(body);
    EXPECT_EQ(b.status, a.status) << body;
    EXPECT_EQ(b.body, a.body) << body;
    EXPECT_EQ(vorn_test::ReadWholeFile(vorn_test::kRegistryPath), a_file) << body;
    const HttpAnswer refused = Post(split_->port(), read_token, body);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, Post(local.port(), read_token, body).body);
  }

  // The audit: the lines are the registry process's, none the network
  // side's, and the same as the host in one process writes.
  // (Each trail writes its lines on a thread of its own.)
  EXPECT_TRUE(Eventually([&] {
    return AuditLines(local.Stderr()).size() == 2 * deletes.size() &&
           AuditLines(registry_->Stderr()).size() == 2 * deletes.size();
  }));
  const std::vector<std::string> split_lines = AuditLines(registry_->Stderr());
  const std::vector<std::string> local_lines = AuditLines(local.Stderr());
  ASSERT_EQ(split_lines.size(), local_lines.size());
  for (size_t i = 0; i < local_lines.size(); ++i) EXPECT_EQ(split_lines[i], local_lines[i]);
  EXPECT_TRUE(AuditLines(split_->Stderr()).empty()) << split_->Stderr();
  EXPECT_EQ(Unpairings(GetPage(split_->port(), split_->token(), "/audit")),
            Unpairings(GetPage(local.port(), local.token(), "/audit")));
  // The counters shown are those of the registry process's last answer.
  SplitPost(CallBody(kPair, 1, "list", reads("{}")));
  EXPECT_EQ(MetricLines(GetPage(split_->port(), split_->token(), "/metrics"), "webapi_host_audit_"),
            MetricLines(GetPage(local.port(), local.token(), "/metrics"), "webapi_host_audit_"));
  EXPECT_EQ(0, local.Stop());
}

// Who may call: the registry process's own user and --client-user; a
// peer of any other uid is refused even when it can reach the socket.
TEST_F(HostSplitTest, APeerWhoseUidMayNotCallIsRefused) {
  const passwd* nobody = getpwnam("nobody");  // (getpwnam's entry is overwritten by the next)
  ASSERT_TRUE(nobody != nullptr);
  const uid_t nobody_uid = nobody->pw_uid;
  const gid_t nobody_gid = nobody->pw_gid;
  const passwd* daemon_user = getpwnam("daemon");
  ASSERT_TRUE(daemon_user != nullptr);
  const gid_t daemon_gid = daemon_user->pw_gid;
  struct {
    const char* client_user;
    bool served;
  } cases[] = {
      {"nobody", true},
      // nobody in daemon's group reaches the socket, and is refused: the
      // connection closes at once, so the network side's send fails (503) or
      // its frame went out first and no answer comes (502).
      {"daemon", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client_user);
    // A directory nobody may enter, for the socket and its token file.
    vorn_test::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chown(dir.path().c_str(), nobody_uid, nobody_gid), 0);
    const std::string socket = dir.path() + "/registry.sock";
    RegistryProcess registry(socket, {"--client-user", c.client_user});
    std::string error;
    ASSERT_TRUE(registry.Start(&error)) << error;
    HostServer network;
    ASSERT_TRUE(network.Start(
        {"--exe", "/usr/bin/setpriv", "--reuid=" + std::to_string(nobody_uid),
         "--regid=" + std::to_string(nobody_gid), "--groups=" + std::to_string(daemon_gid),
         VORN_WEBAPI_HOST, "--registry-socket", socket, "--token-file", dir.path() + "/token"},
        &error))
        << error;
    const HttpAnswer answer =
        Post(network.port(), network.token(), CallBody(kPair, 1, "list", Json::objectValue));
    if (c.served) {
      EXPECT_EQ(answer.status, 200) << answer.body;
    } else {
      EXPECT_TRUE(answer.status == 502 || answer.status == 503) << answer.status << answer.body;
    }
    if (!c.served) {
      const std::string line = "refused a connection from uid " + std::to_string(nobody_uid);
      EXPECT_TRUE(Eventually([&] { return registry.Stderr().find(line) != std::string::npos; }))
          << registry.Stderr();
    }
    EXPECT_EQ(network.Stop(), 0);
    EXPECT_EQ(registry.Stop(), 0) << registry.Stderr();
  }
}

// The registry process killed while a delete waits for the semaphore: the
// call is 502, the registry file is as it was, and with the registry
// process started again the next requests work, the delete included.
TEST_F(HostSplitTest, ARegistryProcessKilledMidDeleteIs502AndTheNextRequestWorks) {
  StartSplit();
  const std::string before = vorn_test::ReadWholeFile(vorn_test::kRegistryPath);
  const std::string body = CallBody(
      kPair, 1, "delete", vorn_test::ParseJson(R"({"id":["7B41D0E5"],"id_type":"client"})"));
  {
    vorn_test::Child holder(HoldSemaphore);
    char locked = 0;
    ASSERT_TRUE(holder.started() && holder.Receive(30000, &locked) && locked == 1);
    HttpAnswer in_flight;
    std::thread call([&] { in_flight = SplitPost(body); });
    EXPECT_TRUE(SomeoneWaitsForSemaphore());
    registry_->Stop(SIGKILL);
    call.join();
    EXPECT_EQ(in_flight.status, 502) << in_flight.body;
    EXPECT_NE(in_flight.body.find("broke"), std::string::npos) << in_flight.body;
    holder.Kill(SIGKILL);
  }
  EXPECT_EQ(vorn_test::ReadWholeFile(vorn_test::kRegistryPath), before);
  // Nothing listens now: 503, and nothing ran.
  EXPECT_EQ(SplitPost(body).status, 503);
  EXPECT_EQ(vorn_test::ReadWholeFile(vorn_test::kRegistryPath), before);
  registry_ = std::make_unique<RegistryProcess>(socket_);  // on the stale socket's path
  std::string error;
  ASSERT_TRUE(registry_->Start(&error)) << error;
  EXPECT_EQ(SplitPost(CallBody(kPair, 1, "list", Json::objectValue)).status, 200);
  const HttpAnswer done = SplitPost(body);
  EXPECT_EQ(done.body, R"({"success":true,"data":null})");
  EXPECT_NE(vorn_test::ReadWholeFile(vorn_test::kRegistryPath), before);
  EXPECT_EQ(split_->Stop(), 0);
  EXPECT_EQ(registry_->Stop(), 0);
}

// The network side killed while its call runs in the registry process:
// the registry process finishes it and serves the next network side.
TEST_F(HostSplitTest, ANetworkSideKilledMidCallLeavesTheRegistryServing) {
  StartSplit();
  std::thread call([&] {
    SplitPost(CallBody("Test.Host", 1, "sleep", vorn_test::ParseJson(R"({"ms":1000})")));
  });
  std::this_thread::sleep_for(300ms);
  split_->Stop(SIGKILL);
  call.join();
  StartNetworkSide();
  const HttpAnswer answer = SplitPost(CallBody(kPair, 1, "list", Json::objectValue));
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_TRUE(registry_->Running());
  EXPECT_EQ(split_->Stop(), 0);
  EXPECT_EQ(registry_->Stop(), 0);
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VORN_CLANG_SANITIZER 1
#endif
#endif

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"); -1 when unread.
long StatusKb(pid_t pid, const std::string& field) {
  const std::string status = vorn_test::ReadWholeFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("\n" + field + ":");
  return at == std::string::npos ? -1 : atol(status.c_str() + at + field.size() + 2);
}

// After a burst of large answers (each over 1 MiB), the registry process
// shrinks again once no large answer came for a while: each of its
// connections' threads gives its heap's free memory back, as the host in
// one process does. (A sanitizer's allocator keeps what it frees.)
TEST_F(HostSplitTest, TheRegistryProcessGivesTheMemoryOfLargeAnswersBackWhenQuiet) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(VORN_CLANG_SANITIZER)
  GTEST_SKIP() << "a sanitizer's allocator keeps the memory it is given back";
#endif
  std::string registry = "[PairedClientInfo]\n\tclientID=\"TEVMULTI-SRC-SUPPORT\"\n";
  for (int c = 0; c < 6000; ++c) {
    const std::string id = "C" + std::to_string(1000000 + c);
    registry += "[CLIENTID_" + id + "]\n\tServerName=\"Machine " + std::to_string(c) + "\"\n";
    for (int k = 0; k < 10; ++k) {
      registry += "[SHARE_" + id + "_s" + std::to_string(k) + "]\n\tRunningID=\"" + id +
                  "\"\n\tCompleteID=\"" + id + "-" + std::to_string(k) + "\"\n";
    }
  }
  ASSERT_EQ(vorn_test::WriteWholeFile(vorn_test::kRegistryPath, registry), 0);
  StartSplit();
  const long before = StatusKb(registry_->pid(), "VmRSS");
  const std::string body = CallBody(kPair, 1, "list", vorn_test::ParseJson(R"(
      {"sort_by":"name","additional":["sync_shares"]})"));
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        const HttpAnswer answer = SplitPost(body);
        EXPECT_EQ(answer.status, 200);
        EXPECT_GT(answer.body.size(), size_t{1} << 20);
      }
    });
  }
  for (std::thread& t : callers) t.join();
  const long peak = StatusKb(registry_->pid(), "VmHWM");
  ASSERT_GT(before, 0);
  ASSERT_GT(peak, before + 30 * 1024) << "the burst did not grow the process";
  long now = peak;
  EXPECT_TRUE(Eventually([&] {
    now = StatusKb(registry_->pid(), "VmRSS");
    return now >= 0 && now < before + (peak - before) / 4;
  })) << "resident "
      << now << " KiB, " << before << " before the burst, its peak " << peak;
}

// A connection straight to the registry socket (the test runs as the
// registry process's user, so it may call).
int ConnectTo(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes (true) or `limit` passes (false).
bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
  timeval tv{static_cast<time_t>(limit.count() / 1000),
             static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  char buffer[256];
  for (;;) {
    const ssize_t r = read(fd, buffer, sizeof(buffer));
    if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
    if (r < 0) return false;
  }
}

std::string Frame(const std::string& magic, uint32_t length, const std::string& payload) {
  std::string f = magic + std::string("\x01\x01\0\0\0", 5);
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(length >> shift);
  return f + payload;
}

// Hostile frames close their own connection only, and one sent slowly is
// cut at the frame's deadline; calls on other connections go on.
TEST_F(HostSplitTest, HostileFramesCloseOnlyTheirConnection) {
  StartSplit();
  const std::string call = R"({"api":"VORN.TEV.Server.Pair","version":1,"method":"list",)"
                           R"("params":{},"access":"full","peer":"x"})";
  struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"bad magic", Frame("VRX", call.size(), call)},
      {"huge length", Frame("VRL", 0xfffffff0u, "")},
      {"junk JSON", Frame("VRL", 9, "{\"api\":1}")},
      {"unknown member",
       Frame("VRL", call.size() + 6, call.substr(0, call.size() - 1) + ",\"x\":1}")},
      {"answer's type", std::string("VRL\x01\x02\0\0\0\0\0\0\0", 12)},
  };
  // A slow partial frame, held open meanwhile: cut after 10 s.
  const int slow = ConnectTo(socket_);
  ASSERT_GE(slow, 0);
  const auto slow_started = std::chrono::steady_clock::now();
  ASSERT_EQ(write(slow, "VRL\x01", 4), 4);
  for (const auto& c : cases) {
    const int fd = ConnectTo(socket_);
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_EQ(write(fd, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    EXPECT_TRUE(ClosedWithin(fd, 5s)) << c.name;
    close(fd);
    EXPECT_EQ(SplitPost(CallBody(kPair, 1, "list", Json::objectValue)).status, 200) << c.name;
  }
  // A good frame straight at it is answered.
  const int good = ConnectTo(socket_);
  const std::string frame = Frame("VRL", call.size(), call);
  ASSERT_EQ(write(good, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  char head[12];
  ASSERT_EQ(read(good, head, sizeof(head)), 12);
  EXPECT_EQ(std::string(head, 5), std::string("VRL\x01\x02", 5));
  close(good);
  EXPECT_TRUE(ClosedWithin(slow, 20s));
  const auto held = std::chrono::steady_clock::now() - slow_started;
  EXPECT_GE(held, 9s);
  close(slow);
  EXPECT_EQ(SplitPost(CallBody(kPair, 1, "list", Json::objectValue)).status, 200);
  EXPECT_TRUE(registry_->Running());
  EXPECT_EQ(split_->Stop(), 0);
  EXPECT_EQ(registry_->Stop(), 0);
}

}  // namespace
}  // namespace host_test

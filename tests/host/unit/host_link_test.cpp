// The link between the network side and the registry process, in one
// process: the frame codec against malformed frames, the frame reader's
// deadlines on a socket pair, and the registry service with its client
// over a real unix socket (a caller that echoes stands in for the module).
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness/harness.h"
#include "host/api/api_call.h"
#include "host/core/json_text.h"
#include "host/link/link_frame.h"
#include "host/link/link_io.h"
#include "host/link/registry_client.h"
#include "host/link/registry_service.h"
#include "support/unique_fd.h"
#include "testkit/files.h"

namespace {

using vorn_support::UniqueFd;
using webapi_host::Access;
using webapi_host::AuditCounts;
using webapi_host::CallRequest;
using webapi_host::CallResult;
using webapi_host::FrameFault;
using webapi_host::FrameType;
using webapi_host::LinkIo;
using namespace std::chrono_literals;

std::string Header(const char* magic, int version, int type, int reserved, uint32_t length) {
  std::string h(magic, 3);
  h += static_cast<char>(version);
  h += static_cast<char>(type);
  h += std::string(2, '\0') + static_cast<char>(reserved);
  for (int shift = 24; shift >= 0; shift -= 8) h += static_cast<char>(length >> shift);
  return h;
}

TEST(LinkFrameTest, HeadersOfEveryFaultAreRefused) {
  struct {
    std::string header;
    FrameType expected;
    FrameFault fault;
  } cases[] = {
      {Header("VRL", 1, 1, 0, 10), FrameType::kCall, FrameFault::kNone},
      {Header("VRL", 1, 2, 0, webapi_host::kMaxAnswerPayload), FrameType::kAnswer,
       FrameFault::kNone},
      {Header("VRX", 1, 1, 0, 10), FrameType::kCall, FrameFault::kMagic},
      {Header("vrl", 1, 1, 0, 10), FrameType::kCall, FrameFault::kMagic},
      {Header("VRL", 0, 1, 0, 10), FrameType::kCall, FrameFault::kVersion},
      {Header("VRL", 2, 1, 0, 10), FrameType::kCall, FrameFault::kVersion},
      {Header("VRL", 1, 2, 0, 10), FrameType::kCall, FrameFault::kType},
      {Header("VRL", 1, 1, 0, 10), FrameType::kAnswer, FrameFault::kType},
      {Header("VRL", 1, 3, 0, 10), FrameType::kCall, FrameFault::kType},
      {Header("VRL", 1, 1, 1, 10), FrameType::kCall, FrameFault::kReserved},
      {Header("VRL", 1, 1, 0, webapi_host::kMaxCallPayload + 1), FrameType::kCall,
       FrameFault::kLength},
      {Header("VRL", 1, 1, 0, 0xffffffff), FrameType::kCall, FrameFault::kLength},
      {Header("VRL", 1, 2, 0, webapi_host::kMaxAnswerPayload + 1), FrameType::kAnswer,
       FrameFault::kLength},
      {Header("VRL", 1, 1, 0, 10).substr(0, 11), FrameType::kCall, FrameFault::kLength},
  };
  for (const auto& c : cases) {
    uint32_t length = 0;
    EXPECT_EQ(webapi_host::DecodeHeader(c.header, c.expected, &length), c.fault)
        << testing::PrintToString(c.header);
  }
  uint32_t length = 0;
  ASSERT_EQ(webapi_host::DecodeHeader(webapi_host::EncodeHeader(FrameType::kCall, 258),
                                      FrameType::kCall, &length),
            FrameFault::kNone);
  EXPECT_EQ(length, 258u);
}

TEST(LinkFrameTest, CallsRoundTripAndMalformedOnesAreRefused) {
  CallRequest call;
  call.api = "VORN.TEV.Server.Pair";
  call.version = 1;
  call.method = "delete";
  // Bytes that are not UTF-8 too: the registry process gets them as sent.
  ASSERT_EQ(webapi_host::ParseJson(
                "{\"id\":[\"a\\u0000b\",\"\\u00e4\",\"\xea\xff\"],\"id_type\":\"client\","
                "\"n\":-3.5,\"r\":0.1}",
                &call.params),
            webapi_host::JsonParse::kOk);
  call.access = Access::kReadOnly;
  call.peer = "[fe80::1]";
  CallRequest back;
  std::string error;
  ASSERT_TRUE(webapi_host::DecodeCall(webapi_host::EncodeCall(call), &back, &error)) << error;
  EXPECT_EQ(back.api, call.api);
  EXPECT_EQ(back.version, 1);
  EXPECT_EQ(back.method, "delete");
  EXPECT_EQ(back.params, call.params);
  EXPECT_EQ(back.access, Access::kReadOnly);
  EXPECT_EQ(back.peer, "[fe80::1]");

  const std::string ok_tail = R"("params":{},"access":"full","peer":"p"})";
  const std::string head = R"({"api":"A","version":1,"method":"list",)";
  const std::string bad[] = {
      "",
      "not json",
      "[]",
      head + ok_tail + "x",
      head + R"("params":{},"access":"full","peer":"p","extra":1})",
      R"({"api":1,"version":1,"method":"list",)" + ok_tail,
      R"({"api":"A","version":1.0,"method":"list",)" + ok_tail,
      R"({"api":"A","version":2147483648,"method":"list",)" + ok_tail,
      R"({"api":"A","version":"1","method":"list",)" + ok_tail,
      R"({"api":"A","version":1,"method":null,)" + ok_tail,
      head + R"("params":[],"access":"full","peer":"p"})",
      head + R"("access":"full","peer":"p"})",
      head + R"("params":{},"access":"admin","peer":"p"})",
      head + R"("params":{},"peer":"p"})",
      head + R"("params":{},"access":"full","peer":")" + std::string(257, 'x') + "\"}",
      head + R"("params":{},"access":"full","access":"full","peer":"p"})",
      head + R"("params":)" + std::string(70, '[') + std::string(70, ']') +
          R"(,"access":"full","peer":"p"})",
  };
  for (const std::string& payload : bad) {
    EXPECT_FALSE(webapi_host::DecodeCall(payload, &back, &error)) << payload;
  }
  EXPECT_TRUE(webapi_host::DecodeCall(head + ok_tail, &back, &error)) << error;
}

// An answer's payload as the registry process writes it.
std::string AnswerPayload(const CallResult& result, const AuditCounts& counts) {
  return webapi_host::EncodeAnswerHead(result, counts) + result.text.ToString() +
         result.message.substr(0, webapi_host::kMaxLinkMessageBytes);
}

TEST(LinkFrameTest, AnswersRoundTripByteForByteAndMalformedOnesAreRefused) {
  CallResult success;
  success.kind = CallResult::kAnswered;
  success.success = true;
  success.outcomes = 2;
  // Long enough to span several of AnswerText's blocks.
  success.text =
      webapi_host::AnswerText("{\"success\":true,\"data\":\"" + std::string(300000, 'x') + "\"}");
  CallResult not_found;
  not_found.kind = CallResult::kNotFound;
  not_found.message = "unknown API";
  CallResult error;
  error.kind = CallResult::kAnswered;
  error.code = 114;
  error.outcomes = 1;
  error.text = webapi_host::AnswerText(R"({"success":false,"error":{"code":114}})");
  const AuditCounts counts{7, 8, 9, 1ull << 40};
  for (const CallResult* result : {&success, &not_found, &error}) {
    const std::string payload = AnswerPayload(*result, counts);
    ASSERT_EQ(payload.size(), webapi_host::AnswerPayloadBytes(*result));
    CallResult back;
    AuditCounts back_counts;
    ASSERT_TRUE(webapi_host::DecodeAnswer(payload, &back, &back_counts));
    EXPECT_EQ(back.kind, result->kind);
    EXPECT_EQ(back.success, result->success);
    EXPECT_EQ(back.code, result->code);
    EXPECT_EQ(back.outcomes, result->outcomes);
    EXPECT_EQ(back.message, result->message);
    EXPECT_EQ(back_counts.dropped, counts.dropped);
    EXPECT_EQ(back_counts.journal_failures, 9u);
    EXPECT_EQ(AnswerPayload(back, back_counts), payload);
  }

  const std::string good = AnswerPayload(error, counts);
  auto with = [&](size_t at, char byte) {
    std::string p = good;
    p[at] = byte;
    return p;
  };
  const std::string bad[] = {
      good.substr(0, webapi_host::kAnswerHeadBytes - 1),
      good.substr(0, good.size() - 1),
      good + "x",
      with(0, CallResult::kUnavailable),  // the link's own fault, never an answer
      with(0, CallResult::kBroken),
      with(0, 99),
      with(1, 2),
      with(2, 1),
      with(15, static_cast<char>(good[15] + 1)),  // envelope length beyond the payload
      with(0, CallResult::kNotFound),             // an envelope on an unanswered call
      AnswerPayload(not_found, counts).replace(0, 1, 1, CallResult::kAnswered),  // no envelope
  };
  CallResult back;
  AuditCounts back_counts;
  for (const std::string& payload : bad) {
    EXPECT_FALSE(webapi_host::DecodeAnswer(payload, &back, &back_counts))
        << testing::PrintToString(payload.substr(0, 24));
  }
  CallResult long_message;
  long_message.kind = CallResult::kNotFound;
  long_message.message = std::string(5000, 'm');
  std::string payload = AnswerPayload(long_message, counts);
  ASSERT_TRUE(webapi_host::DecodeAnswer(payload, &back, &back_counts));
  EXPECT_EQ(back.message.size(), webapi_host::kMaxLinkMessageBytes);
  payload[16] = 0x7f;  // a message length over the bound
  EXPECT_FALSE(webapi_host::DecodeAnswer(payload, &back, &back_counts));
}

// What the frame reader makes of bytes sent on a socket pair, then the
// sender holding its end open or closing it.
TEST(LinkIoTest, FramesCutShortOrMalformedEndInTheirDeadline) {
  const std::string call = webapi_host::EncodeHeader(FrameType::kCall, 3) + "abc";
  struct {
    const char* name;
    std::string sent;
    bool close_after;
    bool wake;
    LinkIo io;
  } cases[] = {
      {"whole frame", call, false, false, LinkIo::kOk},
      {"nothing, closed", "", true, false, LinkIo::kEnd},
      {"nothing, woken", "", false, true, LinkIo::kWoken},
      {"half a header, held", call.substr(0, 5), false, false, LinkIo::kTimeout},
      {"half a header, closed", call.substr(0, 5), true, false, LinkIo::kFailed},
      {"half a payload, held", call.substr(0, 14), false, false, LinkIo::kTimeout},
      {"half a payload, closed", call.substr(0, 14), true, false, LinkIo::kFailed},
      {"bad magic", "XRL" + call.substr(3), false, false, LinkIo::kFailed},
      {"answer for a call", webapi_host::EncodeHeader(FrameType::kAnswer, 3) + "abc", false, false,
       LinkIo::kFailed},
      {"huge length", Header("VRL", 1, 1, 0, 0xfffffff0), false, false, LinkIo::kFailed},
      // One frame is in flight at a time: more is the peer's fault.
      {"a byte past the frame", call + "V", false, false, LinkIo::kFailed},
  };
  for (const auto& c : cases) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    UniqueFd reader(pair[0]);
    UniqueFd writer(pair[1]);
    int wake_pair[2];
    ASSERT_EQ(pipe(wake_pair), 0);
    UniqueFd wake_read(wake_pair[0]);
    UniqueFd wake_write(wake_pair[1]);
    ASSERT_EQ(write(writer.get(), c.sent.data(), c.sent.size()),
              static_cast<ssize_t>(c.sent.size()));
    if (c.close_after) writer.Reset();
    if (c.wake) {
      ASSERT_EQ(write(wake_write.get(), "x", 1), 1);
    }
    webapi_host::FrameDeadlines deadlines;
    deadlines.rest = 200ms;
    std::string payload;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(webapi_host::ReadFrame(reader.get(), FrameType::kCall, deadlines, wake_read.get(),
                                     &payload),
              c.io)
        << c.name;
    // Bounded by the frame's deadline whatever came (a generous margin).
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.name;
    if (c.io == LinkIo::kOk) {
      EXPECT_EQ(payload, "abc");
    }
  }
}

// A caller that answers with an envelope naming the call, or as told by
// the call's "kind" parameter; a call with "hold" waits until released.
class EchoCaller : public webapi_host::MethodCaller {
 public:
  CallResult Call(const CallRequest& request) const override {
    calls_++;
    if (request.params.isMember("hold")) {
      std::unique_lock<std::mutex> lock(mu_);
      holding_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
    }
    if (request.params.isMember("sleep_ms")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(request.params["sleep_ms"].asInt()));
    }
    CallResult result;
    if (request.method == "unknown") {
      result.kind = CallResult::kNotFound;
      result.message = "unknown method";
      return result;
    }
    if (request.method == "delete" && request.access != Access::kFull) {
      result.kind = CallResult::kRefused;
      return result;
    }
    result.kind = CallResult::kAnswered;
    result.outcomes = 1;
    if (request.method == "fail") {
      result.code = 704;
      webapi_host::ParseJson(R"([{"code":704,"name":"x"}])", &result.errors);
      return result;
    }
    result.success = true;
    Json::Value data;
    data["method"] = request.method;
    data["peer"] = request.peer;
    data["params"] = request.params;
    webapi_host::AppendSuccessEnvelope(data, &result.text);
    return result;
  }
  void AwaitHolding() const {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return holding_; });
  }
  void Release() const {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int calls() const { return calls_.load(); }

 private:
  mutable std::atomic<int> calls_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable bool holding_ = false;
  mutable bool released_ = false;
};

// A registry service on a socket in a fresh directory, run on a thread.
class RunningService {
 public:
  RunningService(const EchoCaller* caller, const std::string& path,
                 std::vector<uid_t> uids = {geteuid()}) {
    webapi_host::RegistryConfig config;
    config.caller = caller;
    config.allowed_uids = std::move(uids);
    std::string error;
    service_ = webapi_host::RegistryService::Open(config, path, &error);
    EXPECT_TRUE(service_) << error;
    if (service_) thread_ = std::thread([this] { service_->Run(); });
  }
  ~RunningService() { Stop(); }
  void Stop() {
    if (!thread_.joinable()) return;
    service_->Stop();
    thread_.join();
    service_.reset();
  }

 private:
  std::unique_ptr<webapi_host::RegistryService> service_;
  std::thread thread_;
};

CallRequest Request(const std::string& method, const std::string& params = "{}") {
  CallRequest call;
  call.api = "A";
  call.version = 1;
  call.method = method;
  webapi_host::ParseJson(params, &call.params);
  call.peer = "10.0.0.7";
  return call;
}

// The answer's envelope as the HTTP side sends it.
std::string Envelope(const CallResult& result) { return webapi_host::EnvelopeText(result); }

TEST(RegistryLinkTest, AnswersOverTheLinkAreTheCallersOwn) {
  vorn_test::TempDir dir;
  const std::string path = dir.path() + "/registry.sock";
  EchoCaller caller;
  RunningService service(&caller, path);
  webapi_host::RegistryClient client(path, 5000ms, 2);
  struct {
    CallRequest call;
    CallResult::Kind kind;
  } cases[] = {
      {Request("list", R"({"offset":2,"name":"\u00e4\n"})"), CallResult::kAnswered},
      {Request("fail"), CallResult::kAnswered},
      // Envelopes past what comes with the header, and past one block of
      // the text (read into the text's blocks in place).
      {Request("list", "{\"pad\":\"" + std::string(6000, 'p') + "\"}"), CallResult::kAnswered},
      {Request("list", "{\"pad\":\"" + std::string(3 << 20, 'q') + "\"}"), CallResult::kAnswered},
      {Request("unknown"), CallResult::kNotFound},
      {[] {
         CallRequest c = Request("delete", R"({"id":"x"})");
         c.access = Access::kReadOnly;
         return c;
       }(),
       CallResult::kRefused},
  };
  for (const auto& c : cases) {
    const CallResult local = caller.Call(c.call);
    const CallResult remote = client.Call(c.call);
    EXPECT_EQ(remote.kind, c.kind) << c.call.method;
    EXPECT_EQ(remote.kind, local.kind) << c.call.method;
    EXPECT_EQ(remote.success, local.success);
    EXPECT_EQ(remote.code, local.code);
    EXPECT_EQ(remote.message, local.message);
    if (local.kind == CallResult::kAnswered) {
      EXPECT_EQ(Envelope(remote), Envelope(local));
    }
  }
  // Many threads at once, on the client's few kept connections.
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const CallRequest call = Request("get", "{\"n\":" + std::to_string(t * 100 + i) + "}");
        if (Envelope(client.Call(call)) != Envelope(caller.Call(call))) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(RegistryLinkTest, FaultsOfTheLinkAreUnavailableOrBroken) {
  vorn_test::TempDir dir;
  const std::string path = dir.path() + "/registry.sock";
  EchoCaller caller;
  {
    // Nothing listens: the call cannot have run.
    webapi_host::RegistryClient client(path, 2000ms, 2);
    EXPECT_EQ(client.Call(Request("delete")).kind, CallResult::kUnavailable);
  }
  {
    // A peer of another uid is refused by the service: the connection
    // closes unanswered, and the caller never ran. Whether the frame was
    // already in the socket's buffer by then (broken) or its send failed
    // (unavailable) depends on who ran first.
    RunningService service(&caller, path, {geteuid() + 1});
    webapi_host::RegistryClient client(path, 2000ms, 2);
    const CallResult::Kind kind = client.Call(Request("delete")).kind;
    EXPECT_TRUE(kind == CallResult::kBroken || kind == CallResult::kUnavailable) << kind;
    EXPECT_EQ(caller.calls(), 0);
  }
  {
    // An answer later than the client's deadline.
    RunningService service(&caller, path);
    webapi_host::RegistryClient client(path, 200ms, 2);
    const CallResult late = client.Call(Request("list", R"({"sleep_ms":1000})"));
    EXPECT_EQ(late.kind, CallResult::kBroken);
    EXPECT_NE(late.message.find("did not answer"), std::string::npos) << late.message;
    // The next call takes a new connection and works.
    EXPECT_EQ(client.Call(Request("list")).kind, CallResult::kAnswered);
  }
}

TEST(RegistryLinkTest, AStopAnswersTheRunningCallAndARestartServesTheKeptClient) {
  vorn_test::TempDir dir;
  const std::string path = dir.path() + "/registry.sock";
  EchoCaller caller;
  webapi_host::RegistryClient client(path, 5000ms, 2);
  auto service = std::make_unique<RunningService>(&caller, path);
  ASSERT_EQ(client.Call(Request("list")).kind, CallResult::kAnswered);  // a kept connection
  CallResult held;
  std::thread call([&] { held = client.Call(Request("delete", R"({"hold":1})")); });
  caller.AwaitHolding();
  std::thread stop([&] { service->Stop(); });
  std::this_thread::sleep_for(100ms);  // the stop is under way, waiting for the call
  caller.Release();
  call.join();
  stop.join();
  EXPECT_EQ(held.kind, CallResult::kAnswered);
  EXPECT_TRUE(held.success);
  EXPECT_EQ(access(path.c_str(), F_OK), -1);  // the socket it made is gone
  EXPECT_EQ(client.Call(Request("list")).kind, CallResult::kUnavailable);
  // Started again, it serves the same client: the kept connections that the
  // stop closed are dropped, not used.
  service = std::make_unique<RunningService>(&caller, path);
  EXPECT_EQ(client.Call(Request("delete", R"({"id":"x"})")).kind, CallResult::kAnswered);
}

// A registry side that answers the first call on each connection and
// closes it unanswered at the second, so a client's kept connection
// breaks after its call went out: a read goes again on a new connection,
// a delete is never sent twice.
TEST(RegistryLinkTest, ADeleteIsNeverSentTwice) {
  struct {
    const char* method;
    CallResult::Kind kind;
    int frames;  // that the registry side read
  } cases[] = {
      {"delete", CallResult::kBroken, 2},
      {"list", CallResult::kAnswered, 3},
  };
  for (const auto& c : cases) {
    vorn_test::TempDir dir;
    const std::string path = dir.path() + "/registry.sock";
    UniqueFd listener(socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener.get(), 8), 0);
    std::atomic<int> frames{0};
    std::atomic<bool> done{false};
    std::thread server([&] {
      std::vector<UniqueFd> open;
      for (;;) {
        UniqueFd fd(accept(listener.get(), nullptr, nullptr));
        if (!fd || done) break;
        std::string payload;
        if (webapi_host::ReadFrame(fd.get(), FrameType::kCall, {}, -1, &payload) != LinkIo::kOk) {
          continue;
        }
        ++frames;
        CallResult answer;
        answer.kind = CallResult::kAnswered;
        answer.success = true;
        answer.text = webapi_host::AnswerText(R"({"success":true,"data":1})");
        const std::string header =
            webapi_host::EncodeHeader(FrameType::kAnswer, webapi_host::AnswerPayloadBytes(answer));
        const std::string body = AnswerPayload(answer, AuditCounts());
        webapi_host::WritePieces(fd.get(), {header, body}, webapi_host::LinkClock::now() + 1s);
        // The second frame on it is read, then the connection closed.
        if (webapi_host::ReadFrame(fd.get(), FrameType::kCall, {}, -1, &payload) == LinkIo::kOk) {
          ++frames;
        }
      }
    });
    {
      webapi_host::RegistryClient client(path, 2000ms, 2);
      ASSERT_EQ(client.Call(Request("get")).kind, CallResult::kAnswered);  // kept
      EXPECT_EQ(client.Call(Request(c.method, R"({"id":"x"})")).kind, c.kind) << c.method;
      EXPECT_EQ(frames.load(), c.frames) << c.method;
    }  // its kept connection closes
    done = true;
    UniqueFd wake(socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_EQ(connect(wake.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    server.join();
  }
}

}  // namespace

// A module for the host tests, API "Test.Host" version 1:
//   echo   answers {"params": the request's parameters}; counted
//   count  answers the number of echo calls this process has run
//   fail   answers the error code in parameter "code" (default 1)
//   silent answers nothing
//   throw  throws std::runtime_error
//   twice  answers an error and then a success
//   sleep  sleeps parameter "ms" milliseconds (at most 20000), or until
//          parameter "until" (milliseconds since the epoch, at most 20 s
//          ahead) when given; answers null
//   delete throws, like throw (a delete whose handler fails, for the audit)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/webapi.h"

namespace {

std::atomic<int> g_echo_calls{0};

void Echo(VORN::APIRequest* request, VORN::APIResponse* response) {
  ++g_echo_calls;
  Json::Value data(Json::objectValue);
  data["params"] = request->Params();
  response->SetSuccess(data);
}

void Count(VORN::APIRequest*, VORN::APIResponse* response) {
  response->SetSuccess(Json::Value(g_echo_calls.load()));
}

void Fail(VORN::APIRequest* request, VORN::APIResponse* response) {
  response->SetError(request->GetParam("code", Json::Value(1)).asInt(), Json::Value());
}

void Silent(VORN::APIRequest*, VORN::APIResponse*) {}

void Throw(VORN::APIRequest*, VORN::APIResponse*) { throw std::runtime_error("test handler"); }

void Twice(VORN::APIRequest*, VORN::APIResponse* response) {
  response->SetError(5, Json::Value());
  response->SetSuccess(Json::Value("second"));
}

void Sleep(VORN::APIRequest* request, VORN::APIResponse* response) {
  using std::chrono::system_clock;
  const Json::Value until = request->GetParam("until", Json::Value());
  if (until.isIntegral()) {
    const auto now = system_clock::now();
    const auto end = system_clock::time_point(std::chrono::milliseconds(until.asInt64()));
    std::this_thread::sleep_until(std::min(end, now + std::chrono::seconds(20)));
  } else {
    int ms = request->GetParam("ms", Json::Value(0)).asInt();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms < 0 ? 0 : ms > 20000 ? 20000 : ms));
  }
  response->SetSuccess(Json::Value());
}

const VORN::APIMethod kTable[] = {
    {"Test.Host", 1, "echo", Echo},   {"Test.Host", 1, "count", Count},
    {"Test.Host", 1, "fail", Fail},   {"Test.Host", 1, "silent", Silent},
    {"Test.Host", 1, "throw", Throw}, {"Test.Host", 1, "twice", Twice},
    {"Test.Host", 1, "sleep", Sleep}, {"Test.Host", 1, "delete", Throw},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const VORN::APIMethod* GetAPITable() {
  return kTable;
}

// Tiny modules for the module loader tests. One source, built several times
// with WEBAPI_TEST_MODULE set to the kind of module to make:
//   1 good:      Test.Echo v1 echo/fail, Test.Echo v2 echo, Test.Quiet v1 none
//   2 conflict:  Test.Extra v1 ping, and Test.Echo v1 echo again
//   3 twice:     the same record listed twice
//   4 malformed: a record with a name but no handler
//   5 notable:   no GetAPITable at all
//   6 nulltable: GetAPITable returns NULL
//   7 extra:     Test.Extra v1 ping only
#include "platform/webapi.h"

namespace {

// Answers with its parameters, and with the module kind as "module".
[[maybe_unused]] void Echo(VORN::APIRequest* request, VORN::APIResponse* response) {
  Json::Value data = request->Params();
  data["module"] = WEBAPI_TEST_MODULE;
  response->SetSuccess(data);
}

// Answers the error code in parameter "code" with an error value.
[[maybe_unused]] void Fail(VORN::APIRequest* request, VORN::APIResponse* response) {
  Json::Value why(Json::objectValue);
  why["why"] = "asked";
  response->SetError(request->GetParam("code", Json::Value(1)).asInt(), why);
}

[[maybe_unused]] void EchoV2(VORN::APIRequest*, VORN::APIResponse* response) {
  Json::Value data(Json::objectValue);
  data["version"] = 2;
  response->SetSuccess(data);
}

// Answers nothing.
[[maybe_unused]] void None(VORN::APIRequest*, VORN::APIResponse*) {}

[[maybe_unused]] void Ping(VORN::APIRequest*, VORN::APIResponse* response) {
  response->SetSuccess("pong");
}

#if WEBAPI_TEST_MODULE == 1
const VORN::APIMethod kTable[] = {
    {"Test.Echo", 1, "echo", Echo},   {"Test.Echo", 1, "fail", Fail},
    {"Test.Echo", 2, "echo", EchoV2}, {"Test.Quiet", 1, "none", None},
    {nullptr, 0, nullptr, nullptr},
};
#elif WEBAPI_TEST_MODULE == 2
const VORN::APIMethod kTable[] = {
    {"Test.Extra", 1, "ping", Ping},
    {"Test.Echo", 1, "echo", Echo},
    {nullptr, 0, nullptr, nullptr},
};
#elif WEBAPI_TEST_MODULE == 3
const VORN::APIMethod kTable[] = {
    {"Test.Extra", 1, "ping", Ping},
    {"Test.Extra", 1, "ping", Ping},
    {nullptr, 0, nullptr, nullptr},
};
#elif WEBAPI_TEST_MODULE == 4
const VORN::APIMethod kTable[] = {
    {"Test.Extra", 1, "ping", Ping},
    {"Test.Extra", 1, "pong", nullptr},
    {nullptr, 0, nullptr, nullptr},
};
#elif WEBAPI_TEST_MODULE == 7
const VORN::APIMethod kTable[] = {
    {"Test.Extra", 1, "ping", Ping},
    {nullptr, 0, nullptr, nullptr},
};
#endif

}  // namespace

#if WEBAPI_TEST_MODULE == 6
extern "C" __attribute__((visibility("default"))) const VORN::APIMethod* GetAPITable() {
  return nullptr;
}
#elif WEBAPI_TEST_MODULE != 5
extern "C" __attribute__((visibility("default"))) const VORN::APIMethod* GetAPITable() {
  return kTable;
}
#else
// A library with handlers but no entry point.
extern "C" __attribute__((visibility("default"))) void NotTheEntryPoint(
    VORN::APIRequest* request, VORN::APIResponse* response) {
  Ping(request, response);
}
#endif

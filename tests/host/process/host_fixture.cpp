// Fixtures of the host tests.
#include "host/process/host_fixture.h"

#include <memory>

#include "testkit/json_line.h"

namespace host_test {

std::string SampleRegistry() {
  return vorn_test::ReadFile(std::string(VORN_EXAMPLES_DIR) + "/etc/vornTEV.info");
}

std::string SampleStatus() {
  return vorn_test::ReadFile(std::string(VORN_EXAMPLES_DIR) + "/etc/vornTEV.status");
}

void InstallSample() {
  std::string registry = SampleRegistry();
  ASSERT_FALSE(registry.empty()) << "no sample registry in " << VORN_EXAMPLES_DIR;
  vorn_test::WriteFile(vorn_test::kRegistryPath, registry);
  vorn_test::WriteFile(vorn_test::kStatusPath, SampleStatus());
}

std::string CallBody(const std::string& api, int version, const std::string& method,
                     const Json::Value& params) {
  Json::Value body(Json::objectValue);
  body["api"] = api;
  body["version"] = version;
  body["method"] = method;
  body["params"] = params;
  return vorn_test::JsonLine(body);
}

void HostServeTest::SetUp() {
  IsolatedTest::SetUp();
  InstallSample();
}

void HostServeTest::TearDown() {
  if (server_) {
    EXPECT_TRUE(server_->Running()) << "the server died: " << server_->Stderr();
    EXPECT_EQ(0, server_->Stop()) << server_->Stderr();
    server_.reset();
  }
  IsolatedTest::TearDown();
}

void HostServeTest::StartServer(const std::vector<std::string>& extra) {
  server_.reset(new HostServer());
  std::vector<std::string> args = ModuleArgs();
  args.insert(args.end(), extra.begin(), extra.end());
  std::string error;
  ASSERT_TRUE(server_->Start(args, &error)) << error;
}

int HostServeTest::EchoCount() {
  HttpAnswer a = PostCall("Test.Host", 1, "count", Json::Value(Json::objectValue));
  EXPECT_EQ(200, a.status) << a.body;
  Json::Value v = vorn_test::ParseJson(a.body);
  return v["data"].asInt();
}

}  // namespace host_test

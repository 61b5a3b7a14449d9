// Fixtures of the host tests: the sample registry of examples/ copied into
// the test's /usr/vorn/etc, and a running `webapi-host serve` child that
// loads the real module and the host test module.
//
// Thread-safety: fixtures belong to the test's main thread.
#ifndef VORN_TESTS_HOST_PROCESS_HOST_FIXTURE_H_
#define VORN_TESTS_HOST_PROCESS_HOST_FIXTURE_H_

#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "host/process/host_process.h"

namespace host_test {

// The sample registry and status file of examples/etc.
std::string SampleRegistry();
std::string SampleStatus();
void InstallSample();

// The POST body of one call.
std::string CallBody(const std::string& api, int version, const std::string& method,
                     const Json::Value& params);

class HostServeTest : public vorn_test::IsolatedTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the server with ModuleArgs() plus `extra`; fails the test when
  // it does not come up.
  void StartServer(const std::vector<std::string>& extra = {});

  HttpAnswer PostCall(const std::string& api, int version, const std::string& method,
                      const Json::Value& params) {
    return Post(server_->port(), server_->token(), CallBody(api, version, method, params));
  }
  // The number of echo calls the server's test module has run.
  int EchoCount();

  std::unique_ptr<HostServer> server_;
};

}  // namespace host_test

#endif  // VORN_TESTS_HOST_PROCESS_HOST_FIXTURE_H_

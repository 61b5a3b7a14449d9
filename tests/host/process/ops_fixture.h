// Fixtures of the tests of the host's operator features: a `serve` child
// with both tokens, requests of any method and path with either token, the
// metrics page read into numbers, and the audit lines of its log.
//
// Thread-safety: fixtures belong to the test's main thread; Request may be
// used from any thread.
#ifndef VORN_TESTS_HOST_PROCESS_OPS_FIXTURE_H_
#define VORN_TESTS_HOST_PROCESS_OPS_FIXTURE_H_

#include <map>
#include <string>
#include <vector>

#include "host/process/host_fixture.h"

namespace host_test {

constexpr char kPair[] = "VORN.TEV.Server.Pair";

// A POST /webapi body of version 1 of `api`; `params` is JSON text.
std::string Body(const std::string& api, const std::string& method, const std::string& params);

struct Reply {
  int status = 0;  // 0: no answer
  std::string head;
  std::string body;
};

// One request on a fresh connection ("Connection: close"); `token` empty
// sends no Authorization.
Reply Request(int port, const std::string& method, const std::string& target,
              const std::string& token, const std::string& body = "");

// The samples of a metrics page: "name{labels}" as written -> value.
std::map<std::string, double> ParseMetrics(const std::string& page);

// The audit lines of a log, without the "webapi-host: audit " prefix.
std::vector<std::string> AuditLinesOf(const std::string& log);

class OpsServeTest : public HostServeTest {
 protected:
  // Starts the server with a read-only token too (read_token_ is set).
  void StartWithReadToken(const std::vector<std::string>& extra = {});
  std::string MetricsPage();
  // Reads the page until `series` has `value` (10 s at most); the last value.
  double WaitForMetric(const std::string& series, double value);

  std::string read_token_file_;
  std::string read_token_;
};

}  // namespace host_test

#endif  // VORN_TESTS_HOST_PROCESS_OPS_FIXTURE_H_

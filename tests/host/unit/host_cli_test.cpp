// The command line's pieces on their own: the --listen syntax.
#include <string>

#include "harness/harness.h"
#include "host/cli/options.h"

namespace {

// Feeds a table of --listen texts to ParseListen and checks whether each is accepted and, if so,
// the host and port it splits into, with the brackets of an IPv6 host removed.
class HostListenTest : public vorn_test::IsolatedTest {};

TEST_F(HostListenTest, ListenSyntax) {
  struct {
    const char* text;
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {"127.0.0.1:5080", true, "127.0.0.1", 5080},
      {"localhost:0", true, "localhost", 0},
      {"[::1]:8080", true, "::1", 8080},
      {"0.0.0.0:65535", true, "0.0.0.0", 65535},
      {"127.0.0.1", false, "", 0},
      {":5080", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:-1", false, "", 0},
      {"127.0.0.1:80x", false, "", 0},
      {"::1:80", false, "", 0},
      {"[]:80", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Start values that no accepted row expects, so a parse that succeeds without writing both
    // outputs fails below. For refused rows the outputs are not checked.
    std::string host = "unset";
    int port = -5;
    EXPECT_EQ(c.ok, webapi_host::ParseListen(c.text, &host, &port));
    if (c.ok) {
      EXPECT_EQ(c.host, host);
      EXPECT_EQ(c.port, port);
    }
  }
}

}  // namespace

// `cmake --install` under a fresh prefix gives a host that runs from there
// and, without --module, loads the module installed beside it.
#include <stdlib.h>

#include <string>

#include "host/process/host_fixture.h"
#include "testkit/files.h"

namespace host_test {
namespace {

// Installs the build tree into a per-test temporary directory through a shell command, then starts
// the installed host twice with RunHost. The first run shows by file path which module was picked
// up, the second that the module answers a real call. The install has to come first, because the
// library and binary paths are all built from the prefix.
class InstallTest : public vorn_test::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    ASSERT_FALSE(temp_.path().empty());
  }
  vorn_test::TempDir temp_;
  // Bound to a member of temp_, so temp_ has to stay declared above it.
  const std::string& prefix_ = temp_.path();
};

TEST_F(InstallTest, InstalledHostLoadsTheInstalledModule) {
  std::string cmd = std::string("'") + VORN_CMAKE_COMMAND + "' --install '" + VORN_BUILD_DIR +
                    "' --prefix '" + prefix_ + "' >/dev/null";
  ASSERT_EQ(0, system(cmd.c_str()));
  const std::string libdir = prefix_ + "/" + VORN_INSTALL_LIBDIR;
  for (const char* lib :
       {"libtev_server_pair.so", "libvorn_webapi.so", "libvorn_vlibc.so", "libvorn_tevsvr.so"}) {
    bool exists = false;
    vorn_test::ReadFile(libdir + "/" + lib, &exists);
    EXPECT_TRUE(exists) << lib;
  }
  const std::string host = prefix_ + "/" + VORN_INSTALL_BINDIR + "/webapi-host";

  // No --module is passed, so the path printed beside the method proves where the library came
  // from.
  RunResult methods = RunHost({"--exe", host, "methods"});
  EXPECT_EQ(0, methods.exit_code) << methods.err;
  EXPECT_NE(std::string::npos,
            methods.out.find("VORN.TEV.Server.Pair 1 list\t" + libdir + "/libtev_server_pair.so"))
      << methods.out;

  InstallSample();
  RunResult get = RunHost({"--exe", host, "call", "VORN.TEV.Server.Pair", "1", "get",
                           R"({"id":"90C2E7AA","additional":["sync_shares"]})"});
  EXPECT_EQ(0, get.exit_code) << get.err;
  EXPECT_EQ(R"({"success":true,"data":{"clients":[{"additional":{"sync_shares":)"
            R"(["Music","Projects"]},"id":"90C2E7AA","name":"design-mac"}]}})"
            "\n",
            get.out);
}

}  // namespace
}  // namespace host_test

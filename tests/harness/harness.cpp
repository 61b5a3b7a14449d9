// The GoogleTest side of the harness.

#include "harness/harness.h"

#include <string.h>

#include <memory>

#include "platform/tev_svr_debug.h"
#include "platform/vlibc_debug.h"
#include "testkit/files.h"

namespace vorn_test {

// Gives tests helpers and a base fixture whose failures appear as test failures. The helpers
// record a failure and return, so the test goes on. SetUp clears state left by the previous test,
// and TearDown reads the counters of live resources, which pins a leak on the test that made it.
void WriteFile(const std::string& path, const std::string& text) {
  if (int err = WriteWholeFile(path, text)) {
    ADD_FAILURE() << "cannot write " << path << ": " << strerror(err);
  }
}

std::string ReadFile(const std::string& path, bool* exists) { return ReadWholeFile(path, exists); }

Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
    ADD_FAILURE() << "not JSON: " << text << ": " << errors;
    // ADD_FAILURE does not stop the test, so the caller still needs a value, and null stands for
    // the unparsed text.
    return Json::Value();
  }
  return value;
}

void IsolatedTest::SetUp() {
  FreshEtcDir();
  VLIBCFaultReset();
  TevSvrDebugReset();
  ClearSyslog();
}

void IsolatedTest::TearDown() {
  // Faults are disarmed here too, so one armed by this test does not outlive it.
  VLIBCFaultReset();
  TevSvrFaultArm(0);
  EXPECT_EQ(0, VLIBCDebugLive(VLIBC_RES_SEM_HELD)) << "a semaphore hold was left behind";
  EXPECT_EQ(0, VLIBCDebugLive(VLIBC_RES_SEM_OPEN)) << "a semaphore handle was left open";
  EXPECT_EQ(0, VLIBCDebugLive(VLIBC_RES_HASH)) << "a hash was leaked";
  EXPECT_EQ(0, VLIBCDebugLive(VLIBC_RES_LIST)) << "a list was leaked";
  EXPECT_EQ(0, VLIBCDebugLive(VLIBC_RES_STRING)) << "a formatted string was leaked";
  EXPECT_EQ(0, TevSvrDebugLive()) << "a status record was not given back";
}

}  // namespace vorn_test

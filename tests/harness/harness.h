// The isolated GoogleTest harness.
//
// Every test process runs in private mount and IPC namespaces (see
// testkit/isolation.h), so the fixed registry path /usr/vorn/etc and the
// registry semaphore are the test's own, never the machine's. Each test gets
// a fresh, empty tmpfs mounted at /usr/vorn/etc. Lines written to the system
// log by the code under test are captured in memory so that tests can
// assert them (testkit/syslog_capture.h). This header adds what reports
// through GoogleTest: file helpers that fail the test, the JSON parser for
// test text and the base fixture.
//
// Thread-safety: EnterIsolation must run while the process is still single
// threaded. The syslog capture is safe from any thread.
#ifndef VORN_TESTS_HARNESS_HARNESS_H_
#define VORN_TESTS_HARNESS_HARNESS_H_

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "testkit/isolation.h"
#include "testkit/syslog_capture.h"

namespace vorn_test {

// Whole-file helpers. WriteFile replaces the file (a failure fails the
// test); ReadFile returns "" for a missing file and sets *exists when given.
void WriteFile(const std::string& path, const std::string& text);
std::string ReadFile(const std::string& path, bool* exists = nullptr);

// Parses JSON text written in a test; text that does not parse is a test
// failure and gives null.
Json::Value ParseJson(const std::string& text);

// Base fixture: fresh /usr/vorn/etc, fault injection and counters of the
// platform stand-ins reset, syslog capture cleared. Tests that leave a
// semaphore or a handle behind fail in TearDown.
class IsolatedTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace vorn_test

#endif  // VORN_TESTS_HARNESS_HARNESS_H_

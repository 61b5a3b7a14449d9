// The isolated test harness.
//
// Every test process runs in a private mount namespace and a private IPC
// namespace, so the fixed registry path /usr/vorn/etc and the registry
// semaphore are the test's own, never the machine's. Each test gets a fresh,
// empty tmpfs mounted at /usr/vorn/etc. Lines written to the system log by
// the code under test are captured in memory so that tests can assert them.
//
// Thread-safety: EnterIsolation must run while the process is still single
// threaded. The syslog capture is safe from any thread.
#ifndef VORN_TESTS_HARNESS_HARNESS_H_
#define VORN_TESTS_HARNESS_HARNESS_H_

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

namespace vorn_test {

constexpr const char kEtcDir[] = "/usr/vorn/etc";
constexpr const char kRegistryPath[] = "/usr/vorn/etc/vornTEV.info";
constexpr const char kStatusPath[] = "/usr/vorn/etc/vornTEV.status";

// Moves this process into private mount and IPC namespaces and mounts an
// empty tmpfs at /usr/vorn/etc (creating the empty directory when the
// machine has none). Exits the process when isolation is impossible: a test
// never runs against the real directory or semaphore.
void EnterIsolation();
// True once EnterIsolation succeeded in this process (or an ancestor's
// namespaces are private to the test run).
bool IsIsolated();
// Replaces /usr/vorn/etc with a new, empty tmpfs.
void FreshEtcDir();

// Syslog capture: the formatted message of every syslog/vsyslog call of this
// process since the last clear, without priority.
std::vector<std::string> SyslogLines();
// The priority (facility bits masked off) of each captured line, in order.
std::vector<int> SyslogPriorities();
void ClearSyslog();

// Whole-file helpers. WriteFile replaces the file; ReadFile returns "" for a
// missing file and sets *exists when given.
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

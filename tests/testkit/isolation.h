// Isolation of a test, benchmark or fuzz process from the machine.
//
// EnterIsolation moves the process into private mount and IPC namespaces,
// so the fixed registry path /usr/vorn/etc and the registry semaphore are
// its own, never the machine's, and mounts an empty tmpfs at /usr/vorn/etc.
// No GoogleTest here: benchmarks and fuzz targets use it as they are.
//
// Thread-safety: EnterIsolation must run while the process is still single
// threaded; the rest on the thread that runs the tests.
#ifndef VORN_TESTS_TESTKIT_ISOLATION_H_
#define VORN_TESTS_TESTKIT_ISOLATION_H_

#include <stddef.h>

#include <string>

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

// Mounts a tmpfs of `bytes` bytes at `dir` (created when missing), which
// must lie under /usr/vorn/etc: a small partition for tests of full disks.
// 0, or the errno of the failure. The next FreshEtcDir takes it away with
// the rest; UnmountDir does so at once.
int MountTmpfs(const std::string& dir, size_t bytes);
int UnmountDir(const std::string& dir);

}  // namespace vorn_test

#endif  // VORN_TESTS_TESTKIT_ISOLATION_H_

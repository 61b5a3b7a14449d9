// Capture of the process's system log lines.
//
// A process that links syslog_capture.cpp defines the C library's syslog
// entry points, so every syslog call of the process (that of a module
// loaded with dlopen too, when the executable exports its symbols) is kept
// in memory instead of reaching the system log.
//
// Thread-safety: safe from any thread.
#ifndef VORN_TESTS_TESTKIT_SYSLOG_CAPTURE_H_
#define VORN_TESTS_TESTKIT_SYSLOG_CAPTURE_H_

#include <string>
#include <vector>

namespace vorn_test {

// The formatted message of every syslog/vsyslog call of this process since
// the last clear, without priority.
std::vector<std::string> SyslogLines();
// The priority (facility bits masked off) of each captured line, in order.
std::vector<int> SyslogPriorities();
void ClearSyslog();

}  // namespace vorn_test

#endif  // VORN_TESTS_TESTKIT_SYSLOG_CAPTURE_H_

// Failure log lines: one line to the system log at error priority, in the
// form "<source>:<line> <message>", written where the failure is met.
//
// Thread-safety: syslog is safe from any thread.
#ifndef VORN_COMMON_TEV_LOG_H_
#define VORN_COMMON_TEV_LOG_H_

#include <syslog.h>

// TEV_LOG_ERR("list", 32, "Failed to malloc of hash.");
// TEV_LOG_ERR("get", 57, "Failed to get section[%s] value.", name);
#define TEV_LOG_ERR(source, line, msg, ...) \
  syslog(LOG_ERR, "%s:%d " msg, source, line, ##__VA_ARGS__)

#endif  // VORN_COMMON_TEV_LOG_H_

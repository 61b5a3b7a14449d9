// Capture of the process's system log lines.

#include "testkit/syslog_capture.h"

#include <stdarg.h>
#include <stdio.h>

#include <mutex>

namespace vorn_test {

namespace {
std::mutex g_log_mu;
std::vector<std::string>* g_log_lines = nullptr;  // never freed: used at exit
std::vector<int>* g_log_priorities = nullptr;

void Capture(int priority, const char* format, va_list ap) {
  char buf[4096];
  vsnprintf(buf, sizeof buf, format, ap);
  std::lock_guard<std::mutex> lock(g_log_mu);
  if (g_log_lines == nullptr) {
    g_log_lines = new std::vector<std::string>();
    g_log_priorities = new std::vector<int>();
  }
  g_log_lines->emplace_back(buf);
  g_log_priorities->push_back(priority & 0x07);  // LOG_PRIMASK
}
}  // namespace

std::vector<std::string> SyslogLines() {
  std::lock_guard<std::mutex> lock(g_log_mu);
  return g_log_lines == nullptr ? std::vector<std::string>() : *g_log_lines;
}

std::vector<int> SyslogPriorities() {
  std::lock_guard<std::mutex> lock(g_log_mu);
  return g_log_priorities == nullptr ? std::vector<int>() : *g_log_priorities;
}

void ClearSyslog() {
  std::lock_guard<std::mutex> lock(g_log_mu);
  if (g_log_lines != nullptr) {
    g_log_lines->clear();
    g_log_priorities->clear();
  }
}

}  // namespace vorn_test

extern "C" {
void syslog(int priority, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vorn_test::Capture(priority, format, ap);
  va_end(ap);
}
void vsyslog(int priority, const char* format, va_list ap) {
  vorn_test::Capture(priority, format, ap);
}
void __syslog_chk(int priority, int, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vorn_test::Capture(priority, format, ap);
  va_end(ap);
}
void __vsyslog_chk(int priority, int, const char* format, va_list ap) {
  vorn_test::Capture(priority, format, ap);
}
}

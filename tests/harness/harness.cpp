#include "harness.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "platform/tev_svr_debug.h"
#include "platform/vlibc_debug.h"

namespace vorn_test {
namespace {

bool g_isolated = false;
int g_fresh_mounts = 0;  // per-test tmpfs mounts stacked on the base one

[[noreturn]] void Die(const char* what) {
  fprintf(stderr, "test harness: %s: %s\n", what, strerror(errno));
  _exit(99);
}

void MakeDirs(const std::string& path) {
  std::string part;
  std::stringstream ss(path);
  std::string piece;
  while (std::getline(ss, piece, '/')) {
    if (piece.empty()) continue;
    part += "/" + piece;
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) Die("mkdir");
  }
}

void MountTmpfs() {
  if (mount("vorn-test", kEtcDir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=1g") != 0) {
    Die("mount tmpfs at /usr/vorn/etc");
  }
}

}  // namespace

void EnterIsolation() {
  if (g_isolated) return;
  if (unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0) Die("unshare(CLONE_NEWNS|CLONE_NEWIPC)");
  // Nothing mounted from here on propagates back to the machine.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Die("make / private");
  struct stat st;
  if (stat(kEtcDir, &st) != 0) MakeDirs(kEtcDir);
  MountTmpfs();
  g_isolated = true;
}

bool IsIsolated() { return g_isolated; }

void FreshEtcDir() {
  if (!g_isolated) {
    fprintf(stderr, "test harness: not isolated; refusing to touch /usr/vorn/etc\n");
    _exit(99);
  }
  while (g_fresh_mounts > 0) {
    if (umount2(kEtcDir, MNT_DETACH) != 0) Die("umount /usr/vorn/etc");
    --g_fresh_mounts;
  }
  MountTmpfs();
  ++g_fresh_mounts;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    ADD_FAILURE() << "cannot write " << path;
  }
}

std::string ReadFile(const std::string& path, bool* exists) {
  std::ifstream in(path, std::ios::binary);
  if (exists != nullptr) *exists = static_cast<bool>(in);
  if (!in) return "";
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
    ADD_FAILURE() << "not JSON: " << text << ": " << errors;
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
  VLIBCFaultReset();
  TevSvrFaultArm(0);
  EXPECT_EQ(0, VLIBCDebugLive(VLIBC_RES_SEM_HELD)) << "a semaphore hold was left behind";
  EXPECT_EQ(0, VLIBCDebugLive(VLIBC_RES_SEM_OPEN)) << "a semaphore handle was left open";
  EXPECT_EQ(0, VLIBCDebugLive(VLIBC_RES_HASH)) << "a hash was leaked";
  EXPECT_EQ(0, VLIBCDebugLive(VLIBC_RES_LIST)) << "a list was leaked";
  EXPECT_EQ(0, VLIBCDebugLive(VLIBC_RES_STRING)) << "a formatted string was leaked";
  EXPECT_EQ(0, TevSvrDebugLive()) << "a status record was not given back";
}

// ---- syslog capture -------------------------------------------------------
// The test executable defines the C library's syslog entry points, so every
// syslog call of the process (the module's included, even when it is loaded
// with dlopen: test executables export their symbols) lands here.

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

#include "testkit/rss.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace vorn_test {
namespace {

// The value of one "Field:" line of /proc/self/status, in KiB.
long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t len = strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, len, field) == 0) return std::atol(line.c_str() + len);
  }
  return -1;
}

}  // namespace

long CurrentRssKb() { return StatusKb("VmRSS:"); }

void ResetPeakRss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

long PeakRssKb() { return StatusKb("VmHWM:"); }

}  // namespace vorn_test

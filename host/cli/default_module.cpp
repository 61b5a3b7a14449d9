// Where the default module is: beside the executable, at the installed
// relative path.
#include "host/cli/default_module.h"

#include <limits.h>
#include <stdlib.h>

namespace webapi_host {

namespace {

std::string RealPath(const char* path) {
  char buf[PATH_MAX];
  if (realpath(path, buf) == nullptr) return std::string();
  return buf;
}

}  // namespace

std::string DefaultModulePath() {
  std::string self = RealPath("/proc/self/exe");
  std::string installed = self.substr(0, self.rfind('/')) + "/" + VORN_HOST_INSTALLED_MODULE;
  std::string resolved = RealPath(installed.c_str());
  return resolved.empty() ? installed : resolved;
}

}  // namespace webapi_host

// The in-process caller.
#include "host/api/method_caller.h"

namespace webapi_host {

bool ReadOnlyMayCall(const std::string& method) { return method == "list" || method == "get"; }

CallResult LocalCaller::Call(const CallRequest& request) const {
  if (request.access != Access::kFull && !ReadOnlyMayCall(request.method)) {
    VORN::APIHandler handler = nullptr;
    // Unknown calls stay kNotFound, so that only the loaded methods count
    // as refused.
    if (loader_.Find(request.api, request.version, request.method, &handler) ==
        VORN::ModuleLoader::Lookup::kFound) {
      CallResult refused;
      refused.kind = CallResult::kRefused;
      return refused;
    }
  }
  return CallMethod(loader_, request.api, request.version, request.method, request.params);
}

}  // namespace webapi_host

// MethodCaller: what answers one API call for the host, whether the
// modules are loaded in this process (LocalCaller) or in the registry
// process across the link (host/link/registry_client.h). A request carries
// who asks (the token's access and the peer's address), so that the side
// that runs the call can refuse the read-only token and audit the call.
//
// LocalCaller refuses a loaded method other than "list" and "get" to the
// read-only token (kRefused; no handler runs), and otherwise makes the call
// (CallMethod, api_call.h).
//
// Thread-safety: Call from many threads at once; a LocalCaller once its
// loader is done loading.
#ifndef VORN_HOST_METHOD_CALLER_H_
#define VORN_HOST_METHOD_CALLER_H_

#include <json/json.h>

#include <string>

#include "host/api/api_call.h"
#include "host/auth/token.h"
#include "platform/webapi/module_loader.h"

namespace webapi_host {

// One API call as decoded from a request (api_request.h).
struct ApiRequest {
  std::string api;
  int version = 0;
  std::string method;
  Json::Value params{Json::objectValue};
};

// The call with who asks.
struct CallRequest : ApiRequest {
  Access access = Access::kFull;
  std::string peer;  // the client's address, as the audit writes it
};

class MethodCaller {
 public:
  virtual ~MethodCaller() = default;
  virtual CallResult Call(const CallRequest& request) const = 0;
};

// The methods that the read-only token may call (of any loaded API):
// "list" and "get".
bool ReadOnlyMayCall(const std::string& method);

class LocalCaller : public MethodCaller {
 public:
  explicit LocalCaller(const VORN::ModuleLoader& loader) : loader_(loader) {}
  CallResult Call(const CallRequest& request) const override;

 private:
  const VORN::ModuleLoader& loader_;
};

}  // namespace webapi_host

#endif  // VORN_HOST_METHOD_CALLER_H_

// ModuleLoader: opens web-API modules with dlopen, reads the method table
// that each one's GetAPITable returns, and dispatches a call by API name,
// version and method name to the matching handler.
//
// Loading rules:
//   - A module is opened with RTLD_NOW | RTLD_LOCAL, so a module with an
//     unresolved symbol fails at load time, not in the middle of a call.
//     A path without a slash names a file in the working directory (it is
//     not searched for on the library path).
//   - GetAPITable is looked up by its plain (undecorated) name. Its table is
//     read record by record until the all-zero record. A record with some
//     but not all of its fields set (a null API or method name, or a null
//     handler) makes the table malformed; so does a table of more than
//     kMaxRecords records without an end.
//   - Duplicates are refused: when a module's table holds an (API, version,
//     method) that a module loaded before already answers, or that it lists
//     twice itself, the whole module is refused with an error naming the
//     entry, none of its records is taken and the library is closed again.
//     Which handler answers a call therefore never depends on load order.
//     Loading the same library a second time is refused the same way.
//   - Every failure leaves the loader as it was and returns a one-line
//     message; nothing is fatal. A refused module is closed again.
//   - An accepted module is never unmapped (RTLD_NODELETE): its code and
//     the libraries it depends on stay until the process exits, so their
//     static state outlives the loader and exit-time handlers stay valid.
//
// Thread-safety: Load is not thread-safe and is meant for start-up. Once
// loading is done, Find and Dispatch may run on any number of threads at
// once. The loader drops its references when destroyed; no call may be in
// flight then.
#ifndef VORN_PLATFORM_WEBAPI_MODULE_LOADER_H_
#define VORN_PLATFORM_WEBAPI_MODULE_LOADER_H_

#include <stddef.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "support/unique_library.h"

#include "platform/webapi.h"

namespace VORN {

class ModuleLoader {
 public:
  // A table longer than this without its all-zero record is refused.
  static constexpr size_t kMaxRecords = 4096;

  // The outcome of a lookup. Only kFound runs a handler.
  enum class Lookup { kFound, kUnknownApi, kUnknownVersion, kUnknownMethod };

  // One method that a loaded module answers.
  struct Method {
    std::string api;
    int version;
    std::string method;
    APIHandler handler;
    std::string module;  // the path the module was loaded from
  };

  ModuleLoader();
  ~ModuleLoader();
  ModuleLoader(const ModuleLoader&) = delete;
  ModuleLoader& operator=(const ModuleLoader&) = delete;

  // Loads the module at `path`. Returns true on success; otherwise false
  // with a one-line message in *error (when error is not null).
  bool Load(const std::string& path, std::string* error);

  // Finds the handler of (api, version, method). *handler is set only when
  // the result is kFound.
  Lookup Find(const std::string& api, int version, const std::string& method,
              APIHandler* handler) const;

  // Runs the handler of (api, version, method) on `request` and `response`
  // and returns kFound; any other result means no handler ran. Exceptions
  // thrown by the handler pass to the caller.
  Lookup Dispatch(const std::string& api, int version, const std::string& method,
                  APIRequest* request, APIResponse* response) const;

  // Every method of every loaded module, ordered by API, version, method.
  std::vector<Method> Methods() const;

  // A short text for a lookup result, e.g. "unknown method".
  static const char* LookupText(Lookup lookup);

 private:
  typedef std::tuple<std::string, int, std::string> Key;

  std::vector<vorn_support::UniqueLibrary> libraries_;  // in load order
  std::map<Key, Method> methods_;
};

}  // namespace VORN

#endif  // VORN_PLATFORM_WEBAPI_MODULE_LOADER_H_

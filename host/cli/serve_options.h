// What `webapi-host serve` is told by its command line: where to listen,
// the token files, the limits, TLS, the registry process's socket. Filled in by the command line
// (options.h), read by Serve (http_server.h).
//
// Thread-safety: a plain value.
#ifndef VORN_HOST_SERVE_OPTIONS_H_
#define VORN_HOST_SERVE_OPTIONS_H_

#include <string>

#include "host/core/server_limits.h"

namespace webapi_host {

struct ServeOptions {
  std::string host = "127.0.0.1";
  int port = 5080;  // 0: any free port (the one chosen is printed)
  std::string token_file;
  std::string read_token_file;  // the read-only token's, or none
  ServerLimits limits;
  std::string tls_cert;  // both or neither
  std::string tls_key;
  bool insecure_http = false;  // plain HTTP beyond loopback
  // The registry process's socket: the calls go there and no module is
  // loaded ("": the modules are loaded in this process).
  std::string registry_socket;
};

// What `webapi-host registry` is told: where to listen when the service
// manager passes no socket, and the user besides its own who may call.
struct RegistryOptions {
  std::string socket;
  std::string client_user;
};

}  // namespace webapi_host

#endif  // VORN_HOST_SERVE_OPTIONS_H_

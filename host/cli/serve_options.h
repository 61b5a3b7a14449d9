// What `webapi-host serve` is told by its command line: where to listen,
// the token files, the limits, TLS. Filled in by the command line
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
};

}  // namespace webapi_host

#endif  // VORN_HOST_SERVE_OPTIONS_H_

// The status messages.
#include "host/http/http_status.h"

namespace webapi_host {

const char* StatusMessage(int status) {
  switch (status) {
    case 400:
      return "malformed request";
    case 401:
      return "missing or wrong credential";
    case 403:
      return "forbidden";
    case 404:
      return "not found";
    case 405:
      return "method not allowed";
    case 413:
      return "request body too large";
    case 414:
      return "request URI too long";
    case 415:
      return "unsupported content encoding";
    case 431:
      return "request header too large";
    case 500:
      return "internal error";
    case 501:
      return "not implemented";
    case 503:
      return "server busy";
    default:
      return "request failed";
  }
}

}  // namespace webapi_host

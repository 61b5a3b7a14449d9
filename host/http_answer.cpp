// Answers: fault bodies, the status messages and the common header fields.
#include "host/http_answer.h"

#include "host/api_call.h"
#include "host/http_status.h"

namespace webapi_host {

// The result is a string literal and never null, so FaultAnswer can turn it into a std::string for
// any status; one without a case, such as 418, gives "request failed".
const char* StatusMessage(int status) {
  switch (status) {
    case 400:
      return "malformed request";
    case 401:
      return "missing or wrong credential";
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

// WriteHead puts these fields on every answer it writes, faults included, ahead of the answer's
// own headers.
const std::vector<std::pair<std::string, std::string>>& SecurityHeaders() {
  // Built on the first call, which C++ makes safe between threads, then shared by reference for
  // the life of the process.
  static const std::vector<std::pair<std::string, std::string>> kHeaders = {
      {"Content-Security-Policy",
       "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
       "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
       "frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
  };
  return kHeaders;
}

// Sets only status and body; a caller adds the rest, as Dispatch does with `api` and Retry-After
// on a 503.
HttpAnswer FaultAnswer(int status, const std::string& message) {
  HttpAnswer answer;
  answer.status = status;
  answer.body = AnswerText(HostFaultText(message) + "\n");
  return answer;
}

HttpAnswer FaultAnswer(int status) { return FaultAnswer(status, StatusMessage(status)); }

}  // namespace webapi_host

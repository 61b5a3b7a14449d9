// Screening of a request from its head alone, before a byte of its body is
// read: Host, route, credential, body framing, declared length, content coding
// and query length. The verdict is computed once per request and says
// either how to read the body and go on, or the answer that refuses it.
//
// A request that declares a body and is refused, or a GET or page request
// that declares one, is answered and its connection ends (the body is
// never read, so the rest of it cannot be taken for a request).
//
// Thread-safety: pure functions; the token is only read.
#ifndef VORN_HOST_REQUEST_SCREEN_H_
#define VORN_HOST_REQUEST_SCREEN_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/auth/token.h"
#include "host/core/server_limits.h"
#include "host/http/http_answer.h"
#include "host/http/router.h"

namespace webapi_host {

// A parsed request head, as the connection's parser gives it.
struct RequestHead {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;  // in order
  int version = 11;                                         // 10 for HTTP/1.0, 11 for HTTP/1.1
};

enum class ContentCoding { kIdentity, kGzip, kDeflate };

struct Verdict {
  bool go_on = false;  // false: send `refusal`
  HttpAnswer refusal;
  Route route;
  // go_on and a POST to the API: how its body comes.
  enum Framing { kNoBody, kLength, kChunked } framing = kNoBody;
  uint64_t length = 0;  // kLength
  ContentCoding coding = ContentCoding::kIdentity;
  bool expect_continue = false;   // the client waits for "100 Continue"
  bool close_after = false;       // end the connection after the answer (refusals too)
  Access access = Access::kNone;  // which token the credential is, when checked
};

// An HTTP/1.1 request without a Host line, and any request with more than
// one, is 400 and ends its connection (HTTP/1.0 may omit it).
// `read_token`: the read-only token, nullptr when there is none. /webapi,
// /metrics, /access and /audit need either token; what a read-only one may call is
// decided once the call is known (api_request.h).
Verdict ScreenRequest(const RequestHead& head, const ServerLimits& limits, const std::string& token,
                      const std::string* read_token = nullptr);

// The message for a head that the parser refused, from its raw bytes:
// names the framing fault when there is one (both Content-Length and
// Transfer-Encoding, a repeated or malformed Content-Length, a repeated
// Transfer-Encoding), else the status's own message. Sets *status.
std::string DiagnoseBadHead(std::string_view raw, int* status);

}  // namespace webapi_host

#endif  // VORN_HOST_REQUEST_SCREEN_H_

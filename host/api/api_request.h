// The API over HTTP: a screened /webapi request (its POST body or GET
// query) decoded into one call, the call made, and its HTTP answer.
//
//   POST /webapi  body {"api":A,"version":V,"method":M,"params":{...}}
//   GET  /webapi?api=A&version=V&method=M&NAME=VALUE...
//
// In a query, "api" and "method" are taken as text; "version" and every
// parameter value are decoded as JSON when they parse as JSON and are a
// JSON string otherwise (see json_text.h). A module's answer is 200 with
// the envelope of api_call.h; decoding faults are 400, an unknown call
// 404, a handler that threw or answered nothing 500 (http_status.h).
//
// Thread-safety: AnswerApiRequest runs on the server's threads, many at
// once, as the caller allows (method_caller.h).
#ifndef VORN_HOST_API_REQUEST_H_
#define VORN_HOST_API_REQUEST_H_

#include <json/json.h>

#include <string>
#include <string_view>

#include "host/api/method_caller.h"
#include "host/auth/token.h"
#include "host/http/call_note.h"
#include "host/http/http_answer.h"

namespace webapi_host {

// Decode a POST body or a raw (still percent-encoded) GET query; on
// failure false with the 400 message.
bool DecodeBody(const std::string& body, ApiRequest* out, std::string* message);
bool DecodeQuery(std::string_view query, ApiRequest* out, std::string* message);

class Metrics;
class AuditTrail;

// Who asks, and where the call is counted and audited (each may be nullptr).
struct CallContext {
  Access access = Access::kFull;
  std::string_view peer;
  Metrics* metrics = nullptr;
  AuditTrail* audit = nullptr;
};

class MethodCaller;

// Answers a screened API request: `is_post` with its decoded `body`, else
// the GET `query`, by handing the call to `caller`. Every call a handler
// runs is counted in ctx.metrics; every "delete" that a handler runs, or
// that the read-only token is refused (403, with a message), is audited in
// ctx.audit once its answer is known (call_audit.h). A registry process
// that cannot be reached is 503, a link that broke mid-call 502.
HttpAnswer AnswerApiRequest(const MethodCaller& caller, bool is_post, const std::string& body,
                            std::string_view query, CallNote* note,
                            const CallContext& ctx = CallContext());

// Printable ASCII only, cut short: text from requests that goes to a log.
std::string ForLog(std::string_view text);

}  // namespace webapi_host

#endif  // VORN_HOST_API_REQUEST_H_

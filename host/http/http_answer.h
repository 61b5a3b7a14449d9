// An answer of the HTTP layer as the server makes it, before it is put on
// the wire: status, content type, body and extra header fields; plus the
// header fields that every answer carries.
//
// Thread-safety: plain values; the functions may run on any thread.
#ifndef VORN_HOST_HTTP_ANSWER_H_
#define VORN_HOST_HTTP_ANSWER_H_

#include <string>
#include <utility>
#include <vector>

#include "host/core/answer_charge.h"
#include "host/core/answer_text.h"

namespace webapi_host {

struct HttpAnswer {
  int status = 200;
  std::string content_type = "application/json";
  AnswerText body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra fields
  AnswerCharge charge;  // the answer memory it holds until written
};

// The header fields of every answer: a content security policy that allows
// the page's own files only, no type sniffing, no referrer.
const std::vector<std::pair<std::string, std::string>>& SecurityHeaders();

// The body of a host-level fault: {"success":false,"error":{"message":M}}.
std::string HostFaultText(const std::string& message);

// A host fault: `status` with {"success":false,"error":{"message":M}}.
HttpAnswer FaultAnswer(int status, const std::string& message);
// The same with the status's own message (see http_status.h).
HttpAnswer FaultAnswer(int status);

}  // namespace webapi_host

#endif  // VORN_HOST_HTTP_ANSWER_H_

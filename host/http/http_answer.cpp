// Answers: fault bodies and the common header fields.
#include "host/http/http_answer.h"

#include "host/core/json_text.h"
#include "host/http/http_status.h"

namespace webapi_host {

const std::vector<std::pair<std::string, std::string>>& SecurityHeaders() {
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

std::string HostFaultText(const std::string& message) {
  return "{\"success\":false,\"error\":{\"message\":" + WriteJsonLine(Json::Value(message)) + "}}";
}

HttpAnswer FaultAnswer(int status, const std::string& message) {
  HttpAnswer answer;
  answer.status = status;
  answer.body = AnswerText(HostFaultText(message) + "\n");
  return answer;
}

HttpAnswer FaultAnswer(int status) { return FaultAnswer(status, StatusMessage(status)); }

}  // namespace webapi_host

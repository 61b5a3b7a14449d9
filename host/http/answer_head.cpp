// The answer's head, field by field.
#include "host/http/answer_head.h"

#include <ostream>  // the status header below uses it without including it

#include <boost/beast/http/status.hpp>
#include <string_view>

namespace webapi_host {

namespace {

void AddField(std::string_view name, std::string_view value, std::string* head) {
  *head += "\r\n";
  head->append(name.data(), name.size());
  *head += ": ";
  head->append(value.data(), value.size());
}

}  // namespace

void WriteAnswerHead(const HttpAnswer& answer, bool no_store, bool close, std::string* head,
                     bool keep_alive, bool https) {
  namespace http = boost::beast::http;
  head->clear();
  *head += "HTTP/1.1 ";
  *head += std::to_string(answer.status);
  *head += ' ';
  const auto reason = http::obsolete_reason(http::int_to_status(answer.status));
  head->append(reason.data(), reason.size());
  AddField("Content-Type", answer.content_type, head);
  for (const auto& h : SecurityHeaders()) AddField(h.first, h.second, head);
  if (https) AddField("Strict-Transport-Security", kStrictTransportSecurity, head);
  if (no_store) AddField("Cache-Control", "no-store", head);
  for (const auto& h : answer.headers) AddField(h.first, h.second, head);
  if (close) {
    AddField("Connection", "close", head);
  } else if (keep_alive) {
    AddField("Connection", "keep-alive", head);
  }
  AddField("Content-Length", std::to_string(answer.body.size()), head);
  *head += "\r\n\r\n";
}

}  // namespace webapi_host

// The head of an answer, written as the HTTP library's serializer writes
// it for the same answer: status line, Content-Type, the security fields
// of every answer, "Strict-Transport-Security" on HTTPS (a year, for this
// host alone: it cannot know its neighbours), "Cache-Control: no-store"
// for a route that is never cached (router.h), the answer's own extra fields in order, "Connection:
// close" when the connection ends after it (or "Connection: keep-alive" when an HTTP/1.0 client's
// connection stays open), and Content-Length.
//
// Written by hand, into one reused buffer, because building the library's
// field list and running its serializer cost more than the rest of a small
// answer's way out; a test holds it to the library's output byte for byte.
//
// Thread-safety: a pure function.
#ifndef VORN_HOST_ANSWER_HEAD_H_
#define VORN_HOST_ANSWER_HEAD_H_

#include <string>

#include "host/http/http_answer.h"

namespace webapi_host {

// Replaces *head with the head of `answer` (through the empty line).
// `no_store`: add "Cache-Control: no-store"; `close`: add "Connection:
// close"; else `keep_alive`: add "Connection: keep-alive"; `https`: the
// answer goes over TLS.
void WriteAnswerHead(const HttpAnswer& answer, bool no_store, bool close, std::string* head,
                     bool keep_alive = false, bool https = false);

// The Strict-Transport-Security value of HTTPS answers.
constexpr char kStrictTransportSecurity[] = "max-age=31536000";

}  // namespace webapi_host

#endif  // VORN_HOST_ANSWER_HEAD_H_

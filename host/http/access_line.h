// The access line: one per answered request, written to the log sink,
//
//   access METHOD PEER CALL -> STATUS OUTCOME DURATION
//
// e.g. "access POST 127.0.0.1 VORN.TEV.Server.Pair/1/list -> 200 success
// 0.4ms": the HTTP method (printable, cut short; "-" when the head could
// not be read), the peer's address, the API call ("api/version/method")
// or else the path without its query (printable, cut short; "-" when the
// head could not be read), the status, the module's outcome ("success",
// "error N" or "-") and the time since the request's head was read ("-"
// when unknown). Never a credential, a parameter or a body.
//
// Thread-safety: a pure function.
#ifndef VORN_HOST_ACCESS_LINE_H_
#define VORN_HOST_ACCESS_LINE_H_

#include <optional>
#include <string>
#include <string_view>

#include "host/http/call_note.h"

namespace webapi_host {

std::string AccessLine(std::string_view method, std::string_view peer, const CallNote& note,
                       int status, std::optional<double> took_ms);

}  // namespace webapi_host

#endif  // VORN_HOST_ACCESS_LINE_H_

// What the access line (access_line.h) says of an API call: its name and
// its outcome. The API layer fills it in as it answers (api_request.h).
//
// Thread-safety: a plain value.
#ifndef VORN_HOST_HTTP_CALL_NOTE_H_
#define VORN_HOST_HTTP_CALL_NOTE_H_

#include <string>

namespace webapi_host {

struct CallNote {
  std::string call = "-";     // "api/version/method", printable, cut short
  std::string outcome = "-";  // "success" or "error N"
};

}  // namespace webapi_host

#endif  // VORN_HOST_HTTP_CALL_NOTE_H_

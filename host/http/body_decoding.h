// Decoding of a request body sent with Content-Encoding gzip or deflate,
// held to a limit on the decoded bytes, so that a small compressed body
// cannot grow into a large one in memory.
//
// Thread-safety: a pure function.
#ifndef VORN_HOST_BODY_DECODING_H_
#define VORN_HOST_BODY_DECODING_H_

#include <stddef.h>

#include <string>

#include "host/http/request_screen.h"

namespace webapi_host {

enum class Decoded { kOk, kTooLarge, kInvalid };

// Decodes `coded` into *out, at most `limit` bytes of it.
Decoded DecodeBodyCoding(ContentCoding coding, const std::string& coded, size_t limit,
                         std::string* out);

}  // namespace webapi_host

#endif  // VORN_HOST_BODY_DECODING_H_

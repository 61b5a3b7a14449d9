// Whole decimal numbers in text, read strictly: digits only, a leading
// '-' only where negative numbers are allowed, no sign, space or anything
// else around them. The one number reader of the host's command line and
// request heads.
//
// Thread-safety: a pure function.
#ifndef VORN_HOST_NUMBER_TEXT_H_
#define VORN_HOST_NUMBER_TEXT_H_

#include <string_view>

namespace webapi_host {

// True with *out set when `text` is a whole decimal number in [min, max].
bool ParseDecimal(std::string_view text, long long min, long long max, long long* out);

}  // namespace webapi_host

#endif  // VORN_HOST_NUMBER_TEXT_H_

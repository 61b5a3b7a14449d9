// Strict decimal numbers, through std::from_chars.
#include "host/core/number_text.h"

#include <charconv>

namespace webapi_host {

// Lets from_chars read the digits, then checks full consumption and range; *out changes only on
// success.
bool ParseDecimal(std::string_view text, long long min, long long max, long long* out) {
  // Without the sign test, "-0" would pass as 0.
  if (text.empty() || (text[0] == '-' && min >= 0)) return false;
  long long n = 0;
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, n);
  if (ec != std::errc() || stop != end || n < min || n > max) return false;
  *out = n;
  return true;
}

}  // namespace webapi_host

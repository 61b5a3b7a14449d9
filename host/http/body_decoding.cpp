// gzip and deflate through zlib, counting.
#include "host/http/body_decoding.h"

#include <zlib.h>

namespace webapi_host {

Decoded DecodeBodyCoding(ContentCoding coding, const std::string& coded, size_t limit,
                         std::string* out) {
  if (coding == ContentCoding::kIdentity) {
    if (coded.size() > limit) return Decoded::kTooLarge;
    *out = coded;
    return Decoded::kOk;
  }
  z_stream z{};
  // 16 + 15: gzip only; 32 + 15: zlib or gzip, found from the header (a
  // "deflate" body is meant to be zlib; raw deflate is not accepted).
  if (inflateInit2(&z, coding == ContentCoding::kGzip ? 16 + MAX_WBITS : 32 + MAX_WBITS) != Z_OK) {
    return Decoded::kInvalid;
  }
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
  z.avail_in = static_cast<uInt>(coded.size());
  out->clear();
  char buf[16384];
  Decoded result = Decoded::kInvalid;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    int rc = inflate(&z, Z_NO_FLUSH);
    size_t produced = sizeof buf - z.avail_out;
    if (produced > limit - out->size()) {
      result = Decoded::kTooLarge;
      break;
    }
    out->append(buf, produced);
    if (rc == Z_STREAM_END) {
      result = z.avail_in == 0 ? Decoded::kOk : Decoded::kInvalid;
      break;
    }
    if (rc != Z_OK || (produced == 0 && z.avail_in == 0)) break;  // broken or cut short
  }
  inflateEnd(&z);
  return result;
}

}  // namespace webapi_host

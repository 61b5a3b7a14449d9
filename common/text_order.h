// The order of sort-key texts that VORN_TEV::JsonCompare uses (see
// json_sorter.h), for callers that sort texts they have not yet made into
// records: ASCII letters without regard to case, other bytes by unsigned
// value, a text ending at its first NUL. Defined here, inline, since the
// sorts call it for every comparison.
//
// Internal to the module. Thread-safety: stateless.
#ifndef VORN_COMMON_TEXT_ORDER_H_
#define VORN_COMMON_TEXT_ORDER_H_

namespace VORN_TEV {

// An ASCII capital as its small letter; any other byte as it is.
inline unsigned char FoldAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Negative, 0 or positive as [a, a_end) goes before, with or after
// [b, b_end): as strcasecmp compares C strings, the text ending at its
// first NUL.
inline int CompareTextOrder(const char* a, const char* a_end, const char* b, const char* b_end) {
  for (;; ++a, ++b) {
    const unsigned char ca = FoldAscii(a < a_end ? static_cast<unsigned char>(*a) : 0);
    const unsigned char cb = FoldAscii(b < b_end ? static_cast<unsigned char>(*b) : 0);
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
}

}  // namespace VORN_TEV

#endif  // VORN_COMMON_TEXT_ORDER_H_

// VORN_TEV::KeyPrefix: the first bytes of a sort key packed into two
// big-endian words, so that a sort over many keys settles most comparisons
// with two integer comparisons instead of reading keys spread over memory.
//
// Two orders are served: byte order (std::string_view's comparison) with
// BytePrefix, and the text order of text_order.h (ASCII letters without
// regard to case, a text ending at its first NUL) with TextPrefix. When the
// prefixes of two keys differ, ComparePrefixes gives the sign that the full
// comparison of the keys gives in that order; when they are equal it gives
// 0 and only the full comparison can tell.
//
// Internal to the module. Thread-safety: stateless.
#ifndef VORN_REGISTRY_KEY_PREFIX_H_
#define VORN_REGISTRY_KEY_PREFIX_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/text_order.h"

namespace VORN_TEV {

struct KeyPrefix {
  static constexpr size_t kBytes = 16;
  uint64_t high = 0;  // bytes 0-7, the first one most significant
  uint64_t low = 0;   // bytes 8-15
};

namespace key_prefix_internal {

inline uint64_t LoadBigEndian(const unsigned char* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return __builtin_bswap64(word);
}

inline KeyPrefix Pack(const unsigned char (&bytes)[KeyPrefix::kBytes]) {
  return KeyPrefix{LoadBigEndian(bytes), LoadBigEndian(bytes + 8)};
}

}  // namespace key_prefix_internal

// Byte order: the key's first 16 bytes, zero after its end. A zero byte of
// the key packs like its end, which is why equal prefixes say nothing.
inline KeyPrefix BytePrefix(std::string_view key) {
  unsigned char bytes[KeyPrefix::kBytes] = {};
  std::memcpy(bytes, key.data(), key.size() < sizeof bytes ? key.size() : sizeof bytes);
  return key_prefix_internal::Pack(bytes);
}

// Text order: the key's first 16 bytes up to its first NUL, ASCII capitals
// as small letters (as CompareTextOrder folds them), zero after the end.
inline KeyPrefix TextPrefix(std::string_view key) {
  unsigned char bytes[KeyPrefix::kBytes] = {};
  for (size_t i = 0; i < key.size() && i < sizeof bytes; ++i) {
    const unsigned char c = static_cast<unsigned char>(key[i]);
    if (c == 0) break;
    bytes[i] = FoldAscii(c);
  }
  return key_prefix_internal::Pack(bytes);
}

// Negative or positive as the key of `a` goes before or after the key of
// `b`; 0 when the prefixes are equal and the keys must be compared.
inline int ComparePrefixes(const KeyPrefix& a, const KeyPrefix& b) {
  if (a.high != b.high) return a.high < b.high ? -1 : 1;
  if (a.low != b.low) return a.low < b.low ? -1 : 1;
  return 0;
}

}  // namespace VORN_TEV

#endif  // VORN_REGISTRY_KEY_PREFIX_H_

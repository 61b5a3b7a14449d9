// vorn_support::TaggedIndex: an open-addressing index (linear probing) of
// the positions 0, 1, ... of a table that its owner keeps. The index holds
// no keys: each 32-bit slot holds a position + 1 in its low bits (0: free)
// and, above them, the top bits of the key's hash (a tag), so that a probe
// asks the owner to compare a key only when the tags match, and the slots
// of a large table stay small enough for the cache. At most half of the
// slots are used. The owner gives each key's hash and says which position
// holds a key (`matches`).
//
// Thread-safety: none of its own; const members may run at once.
#ifndef VORN_SUPPORT_TAGGED_INDEX_H_
#define VORN_SUPPORT_TAGGED_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorn_support {

class TaggedIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // Empties the index and sizes it for at least `positions` positions.
  void Reset(size_t positions) {
    size_t size = 16;
    while (size < positions * 2) size *= 2;
    slots_.assign(size, 0);
    mask_ = size - 1;
    // Room for every position + 1 up to capacity().
    position_bits_ = 1;
    while (position_bits_ < 32 && (uint64_t{1} << position_bits_) <= capacity()) ++position_bits_;
    position_mask_ = position_bits_ >= 32 ? UINT32_MAX : (uint32_t{1} << position_bits_) - 1;
  }
  // Frees the slots: nothing is found, nothing may be put, until a Reset.
  void Clear() { *this = TaggedIndex(); }
  // The positions it can hold (0 to capacity() - 1) before a Reset: half
  // its slots.
  size_t capacity() const { return slots_.size() / 2; }

  // The position under `hash` for which matches(position) is true, or kNone.
  template <typename Matches>
  uint32_t Find(size_t hash, Matches&& matches) const {
    if (slots_.empty()) return kNone;
    const uint32_t tag = TagOf(hash);
    for (size_t at = hash & mask_; slots_[at] != 0; at = (at + 1) & mask_) {
      const uint32_t slot = slots_[at];
      if ((slot & ~position_mask_) != tag) continue;
      const uint32_t position = (slot & position_mask_) - 1;
      if (matches(position)) return position;
    }
    return kNone;
  }

  // Puts `position` (below capacity()) under `hash` unless a position under
  // it matches: then returns that position and puts nothing; else kNone.
  template <typename Matches>
  uint32_t Insert(uint32_t position, size_t hash, Matches&& matches) {
    const uint32_t tag = TagOf(hash);
    size_t at = hash & mask_;
    for (uint32_t slot; (slot = slots_[at]) != 0; at = (at + 1) & mask_) {
      if ((slot & ~position_mask_) != tag) continue;
      const uint32_t found = (slot & position_mask_) - 1;
      if (matches(found)) return found;
    }
    slots_[at] = tag | (position + 1);
    return kNone;
  }
  // Puts `position` under `hash`, for an owner that knows its key is new.
  void Place(uint32_t position, size_t hash) {
    size_t at = hash & mask_;
    while (slots_[at] != 0) at = (at + 1) & mask_;
    slots_[at] = TagOf(hash) | (position + 1);
  }

 private:
  // The hash's top bits that fit above the position bits.
  uint32_t TagOf(size_t hash) const {
    if (position_bits_ >= 32) return 0;
    return static_cast<uint32_t>(uint64_t{hash} >> (32 + position_bits_)) << position_bits_;
  }

  std::vector<uint32_t> slots_;  // a power of two of them
  size_t mask_ = 0;
  unsigned position_bits_ = 32;
  uint32_t position_mask_ = UINT32_MAX;
};

}  // namespace vorn_support

#endif  // VORN_SUPPORT_TAGGED_INDEX_H_

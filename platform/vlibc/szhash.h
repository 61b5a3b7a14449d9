// The string hash record behind VLIBC_SZHASH: string keys to string values,
// kept in the order in which each key was first stored.
//
// Values handed out by VLIBCSzHashGetValue stay valid until their own key is
// set again, the hash is emptied or freed: storing other keys moves nothing.
//
// Built for the pattern of section reads: a hash emptied and refilled with a
// few pairs over and over. Emptying keeps the pair slots (and the memory of
// their strings) for the next fill and costs time in proportion to what the
// hash held, not to its size hint; a hash of a few pairs is searched
// linearly, and a key index is kept only once it holds more.
//
// Thread-safety: one hash belongs to one thread at a time.
#ifndef VORN_PLATFORM_VLIBC_SZHASH_H_
#define VORN_PLATFORM_VLIBC_SZHASH_H_

#include <stddef.h>

#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/vlibc.h"

struct VLIBC_SZHASH {
  using Pair = std::pair<std::string, std::string>;

  // Up to this many pairs are searched linearly, without the index.
  static constexpr size_t kLinearMax = 8;

  size_t size() const { return count; }
  const Pair& at(size_t i) const { return slots[i]; }
  // The pair whose key is `key`, or nullptr.
  const Pair* Find(std::string_view key) const;
  Pair* Find(std::string_view key) {
    return const_cast<Pair*>(static_cast<const VLIBC_SZHASH*>(this)->Find(key));
  }

  // Slots [0, count) hold the pairs in first-store order; later slots are
  // spare, kept from earlier fills. Slots never move (deque growth keeps
  // element addresses), so the index may view the keys they hold.
  std::deque<Pair> slots;
  size_t count = 0;
  // Key -> slot of every pair, kept exactly while count > kLinearMax.
  std::unordered_map<std::string_view, size_t> index;
};

namespace vlibc {

// Stores `value` under `key` without the fault-injection check of
// VLIBCSzHashSetValue. 0 on success, negative when memory is short (the
// hash is then as it was, but for the value of an existing key).
int HashPut(VLIBC_SZHASH* hash, std::string_view key, std::string_view value) noexcept;

// The same for a key that the hash does not hold (the caller knows: e.g.
// the keys of one section, which are distinct, stored into an empty hash),
// without searching for it first.
int HashAppendNew(VLIBC_SZHASH* hash, std::string_view key, std::string_view value) noexcept;

}  // namespace vlibc

#endif  // VORN_PLATFORM_VLIBC_SZHASH_H_

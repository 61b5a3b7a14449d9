// The string hash record behind VLIBC_SZHASH: string keys to string values,
// kept in the order in which each key was first stored.
//
// Values handed out by VLIBCSzHashGetValue stay valid until their own key is
// set again, the hash is emptied or freed: storing other keys moves nothing.
//
// Thread-safety: one hash belongs to one thread at a time.
#ifndef VORN_PLATFORM_VLIBC_SZHASH_H_
#define VORN_PLATFORM_VLIBC_SZHASH_H_

#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/vlibc.h"

struct VLIBC_SZHASH {
  // Entries never move once stored (deque growth keeps element addresses),
  // so the index may view the keys they hold.
  std::deque<std::pair<std::string, std::string>> entries;
  std::unordered_map<std::string_view, size_t> index;
};

namespace vlibc {

// Stores `value` under `key` without the fault-injection check of
// VLIBCSzHashSetValue. 0 on success, negative when memory is short.
int HashPut(VLIBC_SZHASH* hash, std::string_view key, std::string_view value) noexcept;

}  // namespace vlibc

#endif  // VORN_PLATFORM_VLIBC_SZHASH_H_

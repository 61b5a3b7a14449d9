// String hashes.

#include "platform/vlibc/szhash.h"

#include <errno.h>
#include <string.h>

#include <new>

#include "platform/vlibc/debug_internal.h"

// Stores string pairs in reusable slots, with count marking how many are live. Lookups walk the
// live slots while they are few and go through the index beyond that. HashPut replaces the value
// of a known key or passes a new one to HashAppendNew, which fills the next slot and keeps the
// index in step. The C functions put argument checks and live counting around these, and emptying
// keeps the slots for the next fill.
const VLIBC_SZHASH::Pair* VLIBC_SZHASH::Find(std::string_view key) const {
  if (count > kLinearMax) {
    auto it = index.find(key);
    return it == index.end() ? nullptr : &slots[it->second];
  }
  for (size_t i = 0; i < count; ++i) {
    if (slots[i].first == key) return &slots[i];
  }
  return nullptr;
}

namespace vlibc {

int HashPut(VLIBC_SZHASH* hash, std::string_view key, std::string_view value) noexcept {
  try {
    if (VLIBC_SZHASH::Pair* pair = hash->Find(key)) {
      pair->second.assign(value.data(), value.size());
      return 0;
    }
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
  return HashAppendNew(hash, key, value);
}

int HashAppendNew(VLIBC_SZHASH* hash, std::string_view key, std::string_view value) noexcept {
  try {
    const size_t at = hash->count;
    if (at == hash->slots.size()) hash->slots.emplace_back();
    VLIBC_SZHASH::Pair& slot = hash->slots[at];
    // A refill of the same keys (sections of one kind) finds them in place,
    // and values of the same size are copied over the old ones.
    if (slot.first != key) slot.first.assign(key.data(), key.size());
    if (slot.second.size() == value.size()) {
      if (!value.empty()) memcpy(&slot.second[0], value.data(), value.size());
    } else {
      slot.second.assign(value.data(), value.size());
    }
    if (at + 1 > VLIBC_SZHASH::kLinearMax) {
      try {
        if (at == VLIBC_SZHASH::kLinearMax) {  // the index starts now
          for (size_t i = 0; i < at; ++i) hash->index.emplace(hash->slots[i].first, i);
        }
        hash->index.emplace(slot.first, at);
      } catch (...) {
        if (at == VLIBC_SZHASH::kLinearMax) hash->index.clear();
        throw;
      }
    }
    hash->count = at + 1;
    return 0;
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
}

}  // namespace vlibc

extern "C" {

// `size` is only a hint; the hash grows as needed.
VLIBC_SZHASH* VLIBCSzHashAlloc(int size) {
  (void)size;
  if (vlibc::FaultFires(VLIBC_FAULT_HASH_ALLOC)) return nullptr;
  VLIBC_SZHASH* hash = new (std::nothrow) VLIBC_SZHASH;
  if (hash == nullptr) return nullptr;
  vlibc::LiveAdd(VLIBC_RES_HASH, 1);
  return hash;
}

void VLIBCSzHashFree(VLIBC_SZHASH* hash) {
  if (hash == nullptr) return;
  delete hash;
  vlibc::LiveAdd(VLIBC_RES_HASH, -1);
}

const char* VLIBCSzHashGetValue(VLIBC_SZHASH* hash, const char* key) {
  if (hash == nullptr || key == nullptr) return nullptr;
  const VLIBC_SZHASH::Pair* pair = hash->Find(key);
  return pair == nullptr ? nullptr : pair->second.c_str();
}

int VLIBCSzHashSetValue(VLIBC_SZHASH** hash, const char* key, const char* value) {
  if (vlibc::FaultFires(VLIBC_FAULT_HASH_SET)) return -ENOMEM;
  if (hash == nullptr || *hash == nullptr || key == nullptr || value == nullptr) return -EINVAL;
  return vlibc::HashPut(*hash, key, value);
}

// The index has to go with the pairs, because its keys view slot strings that the next fill
// overwrites.
void VLIBCHashRemoveAll(VLIBC_SZHASH* hash) {
  if (hash == nullptr) return;
  // Erasing the nodes one by one costs what the index holds; clear() would
  // also wipe every bucket.
  if (!hash->index.empty()) hash->index.erase(hash->index.begin(), hash->index.end());
  hash->count = 0;
}

int VLIBCSzHashCount(VLIBC_SZHASH* hash) {
  return hash == nullptr ? 0 : static_cast<int>(hash->size());
}

// Either output may be null to skip it; on -EINVAL neither is written.
int VLIBCSzHashGetAt(VLIBC_SZHASH* hash, int index, const char** key, const char** value) {
  if (hash == nullptr || index < 0 || static_cast<size_t>(index) >= hash->size()) {
    return -EINVAL;
  }
  const VLIBC_SZHASH::Pair& pair = hash->at(static_cast<size_t>(index));
  if (key != nullptr) *key = pair.first.c_str();
  if (value != nullptr) *value = pair.second.c_str();
  return 0;
}

}  // extern "C"

// String hashes.

#include "platform/vlibc/szhash.h"

#include <errno.h>

#include <new>

#include "platform/vlibc/debug_internal.h"

namespace vlibc {

int HashPut(VLIBC_SZHASH* hash, std::string_view key, std::string_view value) noexcept {
  try {
    auto it = hash->index.find(key);
    if (it != hash->index.end()) {
      hash->entries[it->second].second.assign(value.data(), value.size());
      return 0;
    }
    hash->entries.emplace_back(std::string(key), std::string(value));
    try {
      hash->index.emplace(std::string_view(hash->entries.back().first), hash->entries.size() - 1);
    } catch (...) {
      hash->entries.pop_back();
      throw;
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
}

}  // namespace vlibc

extern "C" {

VLIBC_SZHASH* VLIBCSzHashAlloc(int size) {
  if (vlibc::FaultFires(VLIBC_FAULT_HASH_ALLOC)) return nullptr;
  VLIBC_SZHASH* hash = new (std::nothrow) VLIBC_SZHASH;
  if (hash == nullptr) return nullptr;
  if (size > 0) {
    try {
      hash->index.reserve(static_cast<size_t>(size < 4096 ? size : 4096));
    } catch (const std::bad_alloc&) {
      delete hash;
      return nullptr;
    }
  }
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
  auto it = hash->index.find(std::string_view(key));
  return it == hash->index.end() ? nullptr : hash->entries[it->second].second.c_str();
}

int VLIBCSzHashSetValue(VLIBC_SZHASH** hash, const char* key, const char* value) {
  if (vlibc::FaultFires(VLIBC_FAULT_HASH_SET)) return -ENOMEM;
  if (hash == nullptr || *hash == nullptr || key == nullptr || value == nullptr) return -EINVAL;
  return vlibc::HashPut(*hash, key, value);
}

void VLIBCHashRemoveAll(VLIBC_SZHASH* hash) {
  if (hash == nullptr) return;
  hash->index.clear();
  hash->entries.clear();
}

int VLIBCSzHashCount(VLIBC_SZHASH* hash) {
  return hash == nullptr ? 0 : static_cast<int>(hash->entries.size());
}

int VLIBCSzHashGetAt(VLIBC_SZHASH* hash, int index, const char** key, const char** value) {
  if (hash == nullptr || index < 0 || static_cast<size_t>(index) >= hash->entries.size()) {
    return -EINVAL;
  }
  const auto& entry = hash->entries[static_cast<size_t>(index)];
  if (key != nullptr) *key = entry.first.c_str();
  if (value != nullptr) *value = entry.second.c_str();
  return 0;
}

}  // extern "C"

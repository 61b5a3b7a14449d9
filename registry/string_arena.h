// VORN_TEV::StringArena: copies of short strings packed into large blocks,
// so that a load keeping thousands of IDs and names makes a few allocations
// instead of one per string. A copy stays valid, unmoved, until the arena is
// destroyed.
//
// Internal to the module. Thread-safety: an arena belongs to one thread.
#ifndef VORN_REGISTRY_STRING_ARENA_H_
#define VORN_REGISTRY_STRING_ARENA_H_

#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace VORN_TEV {

class StringArena {
 public:
  // A copy of `text` owned by the arena (not NUL-terminated).
  std::string_view Copy(std::string_view text) {
    if (text.empty()) return std::string_view();
    if (text.size() > kBlockSize - used_) {
      const size_t size = text.size() > kBlockSize / 4 ? text.size() : kBlockSize;
      blocks_.emplace_back(new char[size]);
      // A text too large for a block gets a block of its own, which is full.
      used_ = size == kBlockSize ? 0 : kBlockSize;
      if (size != kBlockSize) {
        std::memcpy(blocks_.back().get(), text.data(), text.size());
        return std::string_view(blocks_.back().get(), text.size());
      }
    }
    char* const at = blocks_.back().get() + used_;
    std::memcpy(at, text.data(), text.size());
    used_ += text.size();
    return std::string_view(at, text.size());
  }

 private:
  static constexpr size_t kBlockSize = 64 * 1024;

  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = kBlockSize;  // bytes used of the last block; full before the first
};

}  // namespace VORN_TEV

#endif  // VORN_REGISTRY_STRING_ARENA_H_

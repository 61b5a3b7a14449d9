// The blocks of an answer's text.
#include "host/answer_text.h"

#include <algorithm>
#include <utility>

namespace webapi_host {

// The size is read before the text is moved into the first block; an empty text adds no block.
AnswerText::AnswerText(std::string text) : size_(text.size()) {
  if (!text.empty()) blocks_.push_back(std::move(text));
}

void AnswerText::Grow(size_t n) {
  size_t next = kFirstBlock;
  if (!blocks_.empty()) next = std::min(kLargestBlock, 2 * blocks_.back().capacity());
  std::string block;
  // Capacity doubles from block to block up to kLargestBlock; a big append gets a bigger block at
  // once, under the same cap.
  block.reserve(std::max(next, std::min(n, kLargestBlock)));
  blocks_.push_back(std::move(block));
}

void AnswerText::append(const char* data, size_t n) {
  size_ += n;
  while (n > 0) {
    if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) Grow(n);
    std::string& last = blocks_.back();
    // Taking only the spare capacity keeps a filled block from reallocating: with 10 bytes free
    // and n at 25, 10 go here and 15 into later blocks.
    const size_t room = std::min(n, last.capacity() - last.size());
    last.append(data, room);
    data += room;
    n -= room;
  }
}

size_t AnswerText::capacity() const {
  size_t bytes = 0;
  for (const std::string& b : blocks_) bytes += b.capacity();
  return bytes;
}

void AnswerText::clear() {
  blocks_.clear();
  // Clearing alone may keep the container's own storage.
  blocks_.shrink_to_fit();
  size_ = 0;
}

std::string AnswerText::ToString() const {
  std::string text;
  text.reserve(size_);
  for (const std::string& b : blocks_) text += b;
  return text;
}

}  // namespace webapi_host

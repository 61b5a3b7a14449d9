// The blocks of an answer's text.
#include "host/core/answer_text.h"

#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <new>
#include <string>
#include <utility>

namespace webapi_host {

AnswerText::Block::Block(size_t capacity) : capacity_(capacity) {
  // Large blocks are mapped straight from the kernel and others come from new[]. The destructor
  // repeats this test on capacity_ to choose munmap or delete[], so capacity_ must not change
  // while the block owns memory.
  if (capacity >= kMappedBlock) {
    void* p = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
  } else {
    data_ = new char[capacity];
  }
}

AnswerText::Block::Block(Block&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

AnswerText::Block& AnswerText::Block::operator=(Block&& other) noexcept {
  if (this != &other) {
    // `gone` takes the old memory and frees it when this scope ends.
    Block gone(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

AnswerText::Block::~Block() {
  if (data_ == nullptr) return;
  if (capacity_ >= kMappedBlock) {
    munmap(data_, capacity_);
  } else {
    delete[] data_;
  }
}

// The caller must keep n within room(); nothing is checked here.
void AnswerText::Block::append(const char* data, size_t n) {
  memcpy(data_ + size_, data, n);
  size_ += n;
}

AnswerText::AnswerText(std::string_view text) { append(text.data(), text.size()); }

void AnswerText::Grow(size_t n) {
  size_t next = kFirstBlock;
  if (!blocks_.empty()) next = std::min(kLargestBlock, 2 * blocks_.back().capacity());
  // Doubles the last block, or goes straight to n if that is more, up to kLargestBlock. After a 64
  // KiB block, a request for 100 KiB gets 128 KiB and one for 200 KiB gets 200 KiB, if the limit
  // allows.
  blocks_.emplace_back(std::max(next, std::min(n, kLargestBlock)));
}

// Fills the last block before adding another, so a text may be split across blocks, but bytes
// already written are not copied again.
void AnswerText::append(const char* data, size_t n) {
  size_ += n;
  while (n > 0) {
    if (blocks_.empty() || blocks_.back().room() == 0) Grow(n);
    Block& last = blocks_.back();
    const size_t part = std::min(n, last.room());
    last.append(data, part);
    data += part;
    n -= part;
  }
}

// May offer less than n, when the last block has only a little left. No size changes here.
char* AnswerText::Room(size_t n, size_t* room) {
  if (blocks_.empty() || blocks_.back().room() == 0) Grow(n);
  Block& last = blocks_.back();
  *room = std::min(n, last.room());
  return last.end();
}

size_t AnswerText::capacity() const {
  size_t bytes = 0;
  for (const Block& b : blocks_) bytes += b.capacity();
  return bytes;
}

void AnswerText::clear() {
  blocks_.clear();
  // clear() frees the blocks but keeps the vector's own array; this asks for that back too.
  blocks_.shrink_to_fit();
  size_ = 0;
}

std::string AnswerText::ToString() const {
  std::string text;
  text.reserve(size_);
  for (const Block& b : blocks_) text.append(b.data(), b.size());
  return text;
}

}  // namespace webapi_host

// AnswerText: the bytes of one answer, appended once and then sent as they
// are. The text is a list of blocks that grow (kFirstBlock bytes first,
// doubling up to kLargestBlock), so that a text of megabytes is never moved
// or copied while it grows and holds at most one partly filled block beyond
// its bytes. Blocks of kMappedBlock bytes and more are mapped from the
// system and unmapped when the text goes, so a large answer's memory goes
// back at once, whichever thread frees it.
//
// Thread-safety: a plain value; one thread at a time.
#ifndef VORN_HOST_ANSWER_TEXT_H_
#define VORN_HOST_ANSWER_TEXT_H_

#include <stddef.h>

#include <string>
#include <string_view>
#include <vector>

namespace webapi_host {

class AnswerText {
 public:
  static constexpr size_t kFirstBlock = 4096;
  static constexpr size_t kLargestBlock = 256 * 1024;
  static constexpr size_t kMappedBlock = 64 * 1024;

  // One block of the text.
  class Block {
   public:
    explicit Block(size_t capacity);
    Block(Block&& other) noexcept;
    Block& operator=(Block&& other) noexcept;
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block();

    const char* data() const { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    size_t room() const { return capacity_ - size_; }
    void push_back(char c) { data_[size_++] = c; }
    void append(const char* data, size_t n);
    char* end() { return data_ + size_; }
    void extend(size_t n) { size_ += n; }

   private:
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
  };

  AnswerText() = default;
  // A copy of `text`. (Implicit: a text is an answer's text.)
  AnswerText(std::string_view text);                                           // NOLINT
  AnswerText(const std::string& text) : AnswerText(std::string_view(text)) {}  // NOLINT
  AnswerText(const char* text) : AnswerText(std::string_view(text)) {}         // NOLINT
  AnswerText(AnswerText&&) noexcept = default;
  AnswerText& operator=(AnswerText&&) noexcept = default;
  AnswerText(const AnswerText&) = delete;
  AnswerText& operator=(const AnswerText&) = delete;

  void push_back(char c) {
    if (blocks_.empty() || blocks_.back().room() == 0) Grow(1);
    blocks_.back().push_back(c);
    ++size_;
  }
  void append(const char* data, size_t n);
  AnswerText& operator+=(std::string_view text) {
    append(text.data(), text.size());
    return *this;
  }
  AnswerText& operator+=(char c) {
    push_back(c);
    return *this;
  }

  // For a reader that fills the text in place (from a socket, say, with
  // no copy between): room at the end for up to `n` more bytes, *room of
  // them (at least one; a new block when the last is full). Commit keeps
  // the first `n` bytes written there. Until then the room is no part of
  // the text; a reader that gives up clears the text.
  char* Room(size_t n, size_t* room);
  void Commit(size_t n) {
    blocks_.back().extend(n);
    size_ += n;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Bytes of memory the blocks hold (at least size()).
  size_t capacity() const;
  // Drops every block.
  void clear();

  // The blocks in order; together they are the text. None is empty.
  const std::vector<Block>& blocks() const { return blocks_; }
  // The text in one string (a copy): for the command line and tests.
  std::string ToString() const;

 private:
  // Starts a block for at least `n` more bytes (more when the last block
  // was large: each block is twice the one before, up to kLargestBlock).
  void Grow(size_t n);

  std::vector<Block> blocks_;
  size_t size_ = 0;
};

}  // namespace webapi_host

#endif  // VORN_HOST_ANSWER_TEXT_H_

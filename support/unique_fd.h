// UniqueFd: sole owner of a POSIX file descriptor, closed when the owner
// goes. Move-only. Release() hands the descriptor back to the caller;
// Close() closes it now and reports close(2)'s error, for callers that must
// know whether buffered data reached the file.
//
// Thread-safety: none of its own; one owner, like the descriptor.
#ifndef VORN_SUPPORT_UNIQUE_FD_H_
#define VORN_SUPPORT_UNIQUE_FD_H_

#include <errno.h>
#include <unistd.h>

namespace vorn_support {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now: 0, or the errno of a failed close (the descriptor is gone
  // either way).
  int Close() {
    if (fd_ < 0) return 0;
    int rc = ::close(Release()) == 0 ? 0 : errno;
    return rc;
  }

 private:
  int fd_ = -1;
};

}  // namespace vorn_support

#endif  // VORN_SUPPORT_UNIQUE_FD_H_

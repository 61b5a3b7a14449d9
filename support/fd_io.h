// System calls that a signal may interrupt, retried: RetryOnEintr runs a
// call again while it fails with EINTR; WriteAll writes a whole buffer and
// ReadFull reads one, through short transfers and interruptions.
//
// Thread-safety: stateless; errno is the calling thread's.
#ifndef VORN_SUPPORT_FD_IO_H_
#define VORN_SUPPORT_FD_IO_H_

#include <errno.h>
#include <unistd.h>

#include <cstddef>

namespace vorn_support {

// Calls call() until it returns something else than a failure (a negative
// value) with errno EINTR, and returns that; errno is the call's.
template <typename Call>
auto RetryOnEintr(Call call) -> decltype(call()) {
  for (;;) {
    const auto result = call();
    if (!(result < 0 && errno == EINTR)) return result;
  }
}

// Writes the `size` bytes at `data` to `fd`: 0, or the errno of the write
// that failed (EIO for a write of nothing).
inline int WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t w = RetryOnEintr([&] { return ::write(fd, data, size); });
    if (w < 0) return errno;
    if (w == 0) return EIO;
    data += w;
    size -= static_cast<size_t>(w);
  }
  return 0;
}

// Reads into `data` until `size` bytes came or the file ended: the count
// read, or -1 with errno set.
inline ssize_t ReadFull(int fd, char* data, size_t size) {
  size_t used = 0;
  while (used < size) {
    const ssize_t r = RetryOnEintr([&] { return ::read(fd, data + used, size - used); });
    if (r < 0) return -1;
    if (r == 0) break;
    used += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(used);
}

}  // namespace vorn_support

#endif  // VORN_SUPPORT_FD_IO_H_

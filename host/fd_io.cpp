// Loops over short reads and writes.
#include "host/fd_io.h"

#include <errno.h>
#include <unistd.h>

namespace webapi_host {

// Both loops advance by what each call transferred and retry when a signal interrupts it, so 10
// bytes may arrive as 4, then 6.
ssize_t ReadFull(int fd, char* data, size_t size) {
  size_t used = 0;
  while (used < size) {
    ssize_t n = read(fd, data + used, size - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // The end of the file is no error: the caller sees it as a count below size.
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(used);
}

bool WriteFull(int fd, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace webapi_host

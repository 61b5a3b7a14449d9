// Whole reads and writes on a blocking descriptor: the loops over short
// transfers and EINTR, written once for the host.
//
// Thread-safety: as the descriptor allows.
#ifndef VORN_HOST_FD_IO_H_
#define VORN_HOST_FD_IO_H_

#include <stddef.h>
#include <sys/types.h>

namespace webapi_host {

// Reads until `size` bytes or the end of the file: the count read, or -1
// with errno set.
ssize_t ReadFull(int fd, char* data, size_t size);
// Writes all `size` bytes: false with errno set when it cannot.
bool WriteFull(int fd, const char* data, size_t size);

}  // namespace webapi_host

#endif  // VORN_HOST_FD_IO_H_

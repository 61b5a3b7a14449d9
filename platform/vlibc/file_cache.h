// The parsed-file cache: each file is read and parsed once per version.
//
// A version is told by the file's device, inode, size, modification time
// and status-change time (both to the nanosecond). A lookup costs one stat
// and a map search under a shared lock; a miss reads the whole file through
// one descriptor, parses it outside the lock and keeps it as the latest
// version of its path. Only the latest version of a path is kept, and only
// for a bounded number of paths, so memory stays bounded. Malformed versions
// are cached too, so a bad file is not re-parsed on every call either.
//
// The one stat per lookup is what keeps a read current. A scan of every
// section avoids it per section through the read pin of its enumeration
// (read_pin.h), which holds the version the enumeration loaded: section
// reads inside a live enumeration on its thread never come here.
//
// Thread-safety: safe from any number of threads.
#ifndef VORN_PLATFORM_VLIBC_FILE_CACHE_H_
#define VORN_PLATFORM_VLIBC_FILE_CACHE_H_

#include <memory>

#include "platform/vlibc/section_format.h"

namespace vlibc {

// The current version of the file at `path`. 0 with *out set (check
// (*out)->status for malformed files), or a negative errno when the file
// cannot be read (-ENOENT when it does not exist).
int LoadFile(const char* path, std::shared_ptr<const ParsedFile>* out);

// Files parsed by this process since it started, for tests of the cache.
long ParseCount();

}  // namespace vlibc

#endif  // VORN_PLATFORM_VLIBC_FILE_CACHE_H_

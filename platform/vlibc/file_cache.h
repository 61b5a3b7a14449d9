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
// The descriptor a version was read through stays open while the version is
// cached (at most one per cached path) and is closed when the version is
// replaced or evicted. An open inode cannot be freed, so its number cannot
// be handed to a new file while the version is cached: a replacement by
// rename always shows a new inode number. Without that, a replacement that
// reused a freed inode number, had the same size and fell within one tick
// of a coarse file-system clock would look like the cached version. What
// the key still cannot tell apart is a rewrite in place of the same inode
// with the same size within one clock tick; this library's own writes never
// do that (they rename a new file into place). The cost: a replaced file's
// old inode (and its disk space) lives on until the next read of its path
// replaces the cached version, or until eviction; and a process must not
// close descriptors that it does not own (the cache would later close
// whatever took their numbers).
//
// Reads may take a version from the cache. Writes never do: ReadCurrent
// reads the file itself through one descriptor, and writes plan from those
// bytes, so a write's correctness never rests on the cache key.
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

// The current version of the file at `path`, from the cache when its key
// matches the file's stat. 0 with *out set (check (*out)->status for
// malformed files), or a negative errno when the file cannot be read
// (-ENOENT when it does not exist).
int LoadFile(const char* path, std::shared_ptr<const ParsedFile>* out);

// The file at `path` as it is now: opened, fstat'd, read and parsed through
// one descriptor, whatever the cache holds. (*out)->st is that fstat. The
// version read becomes the cached one. Results as for LoadFile.
int ReadCurrent(const char* path, std::shared_ptr<const ParsedFile>* out);

// Files parsed by this process since it started, for tests of the cache.
long ParseCount();

// Test hook: while set, LoadFile takes the cached version of a path as
// current whatever the file's stat says (as a key that cannot tell two
// versions apart would). ReadCurrent is not affected.
void SetCacheTrustedForTest(bool trusted);

}  // namespace vlibc

#endif  // VORN_PLATFORM_VLIBC_FILE_CACHE_H_

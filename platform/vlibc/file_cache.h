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
// No descriptor of a cached version is kept open: once the path names
// another file, the replaced file's inode and disk space go back as soon as
// its last other user lets go. A freed inode number may then be handed to a
// new file, and a new file, or a rewrite in place, may have the same size
// and, within one tick of the file system's clock, the same times as the
// cached version. The key is therefore trusted only for a version that was
// already settled when it was read: one whose status-change time lies more
// than one clock tick (kSettleNs, or two seconds on a file system that keeps
// whole seconds) before the moment the read began. Every change after that
// moment, in place or by a new inode, gets a later status-change time, so
// the key tells it apart. A version read while it was still unsettled is
// confirmed on every lookup by reading the file's bytes again and comparing
// them with the cached ones (equal bytes parse the same, so nothing is
// parsed again); the first confirmation made once it has settled makes the
// key trusted. This rests on the file system's clock: a network file system
// whose server clock lags the reader's by more than a tick weakens it.
//
// Reads may take a version from the cache. Writes never take one on its
// key: ReadForWrite reads the file itself through one descriptor, and
// writes plan from those bytes (the cached copy of them serves only when it
// is byte for byte the same), so a write's correctness never rests on the
// cache key. (A run of write groups goes on from the version that its last
// group wrote, told by that file's full stat: write_group.h.)
//
// The one stat per lookup is what keeps a read current. A scan of every
// section avoids it per section through the read pin of its enumeration
// (read_pin.h), which holds the version the enumeration loaded: section
// reads inside a live enumeration on its thread never come here.
//
// Thread-safety: safe from any number of threads.
#ifndef VORN_PLATFORM_VLIBC_FILE_CACHE_H_
#define VORN_PLATFORM_VLIBC_FILE_CACHE_H_

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/vlibc/section_format.h"

namespace vlibc {

// The current version of the file at `path`, from the cache when its key
// matches the file's stat. 0 with *out set (check (*out)->status for
// malformed files), or a negative errno when the file cannot be read
// (-ENOENT when it does not exist).
int LoadFile(const char* path, std::shared_ptr<const ParsedFile>* out);

// The file at `path` as it is now: opened, fstat'd and read through one
// descriptor, whatever the cache holds, and parsed unless the cached version
// has the same stat and the same bytes. (*out)->st is that fstat. The
// version read becomes the cached one. Results as for LoadFile.
int ReadCurrent(const char* path, std::shared_ptr<const ParsedFile>* out);

// The bytes of a file as a write sees them.
struct CurrentBytes {
  std::string_view text;                     // the file's bytes
  struct stat st {};                         // the fstat they were read with
  std::shared_ptr<const ParsedFile> cached;  // holds `text` when it is the cached version's
  std::string buffer;                        // holds `text` otherwise
};

// The file at `path` as it is now, for a write: opened, fstat'd and read
// through one descriptor, whatever the cache holds. When the cached version
// has the same stat and the same bytes (compared block by block), `text` is
// that version's text and nothing is read into memory; otherwise the cached
// version, no longer the file's, is dropped before the file is read into
// `buffer`, so that a write does not hold two versions of the file. Nothing
// is parsed. Results as for LoadFile.
int ReadForWrite(const char* path, CurrentBytes* out);

// Makes `file` the cached version of `path`: the bytes that this process
// has just put in place there, with the stat of the new file, parsed (by
// ParsedFile::Derive, without reading them back). It counts as read while
// still unsettled, so every lookup confirms it by the file's bytes until it
// has settled; a file that is no longer it is read as usual.
void CacheWritten(const char* path, std::shared_ptr<const ParsedFile> file);

// True when two stats tell the same version of a file: device, inode, size,
// modification and status-change times.
bool SameVersion(const struct stat& a, const struct stat& b);

// Files parsed by this process since it started, for tests of the cache.
long ParseCount();

// Test hook: while set, LoadFile takes the cached version of a path as
// current whatever the file's stat says (as a key that cannot tell two
// versions apart would). ReadCurrent is not affected.
void SetCacheTrustedForTest(bool trusted);

// Test hook: while set, LoadFile takes every stat of a path as matching its
// cached version's key (as a reused inode with the same size and times
// would), but still confirms a version that was unsettled when read by its
// bytes; ReadForWrite compares the cached version's bytes with the file's
// whatever the stat.
void SetKeyBlindForTest(bool blind);

}  // namespace vlibc

#endif  // VORN_PLATFORM_VLIBC_FILE_CACHE_H_

// Core utility library: section files, string hashes and lists, the system
// semaphore and a string formatter, as the module calls them.
//
// Integer results are signed 32-bit; negative means failure. Functions that
// take the address of a handle (`&hash`, `&list`) may replace the handle in
// the caller's variable; the caller goes on with whatever it then holds.
//
// Thread-safety: every function may be called from many threads at once.
// A single hash or list handle must not be used by two threads at once.
#ifndef VORN_PLATFORM_VLIBC_H_
#define VORN_PLATFORM_VLIBC_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A hash of string keys to string values. Opaque.
typedef struct VLIBC_SZHASH VLIBC_SZHASH;

// A list of strings. The record layout is part of the interface: callers
// read `count` (the second 32-bit word) and `items` (the array of item
// pointers, starting at the seventh 32-bit word) directly. Items belong to
// the list, which frees them with itself (an enumeration's items share one
// block); callers never free an item.
typedef struct VLIBC_SZLIST {
  int32_t capacity;     // word 0: number of item slots allocated
  int32_t count;        // word 1: number of items, signed
  int32_t reserved[4];  // words 2-5: the library's (the read pin of an
                        // enumeration); callers leave them alone
  char* items[];        // word 6 on: item pointers, item 0 first
} VLIBC_SZLIST;

// Hashes.
VLIBC_SZHASH* VLIBCSzHashAlloc(int size);
void VLIBCSzHashFree(VLIBC_SZHASH* hash);
// The value, owned by the hash, or NULL when the key is absent.
const char* VLIBCSzHashGetValue(VLIBC_SZHASH* hash, const char* key);
int VLIBCSzHashSetValue(VLIBC_SZHASH** hash, const char* key, const char* value);
void VLIBCHashRemoveAll(VLIBC_SZHASH* hash);
// Number of pairs, and the pair at position `index` (0 <= index < count) in
// the order in which the keys were first stored. Used by writers of whole
// sections and by tests.
int VLIBCSzHashCount(VLIBC_SZHASH* hash);
int VLIBCSzHashGetAt(VLIBC_SZHASH* hash, int index, const char** key, const char** value);

// Lists.
VLIBC_SZLIST* VLIBCSzListAlloc(int size);
void VLIBCSzListFree(VLIBC_SZLIST* list);
int VLIBCSzListAdd(VLIBC_SZLIST** list, const char* item);

// Section files.
//
// Reads see the current version of the file (a replacement is seen by the
// next call), with one exception that makes a whole-file scan cheap and
// consistent: an enumeration pins the version that it listed. While the
// list it filled is alive, VLIBCFileGetSection calls on the enumerating
// thread with the same path (compared byte for byte) read that pinned
// version, without looking at the file again. The pin ends when the list is
// freed (by any thread) or enumerated into again, and when the thread makes
// another enumeration or any write (set, add, modify); reads after that see
// the current version again. So enumerating, reading every section and
// freeing the list reads one version of the file, and nothing read outside
// an enumeration's lifetime is stale. Reads on other threads are never
// pinned.
//
// Writes read the file itself, never a cached version, change only the
// lines they must (where lines go: vlibc/section_format.h) and replace the
// whole file at once (vlibc/atomic_file.h); they never create the file. A
// section name, key or value that the format cannot hold, or a
// `lineTemplate` other than "\t%s=\"%s\"\n", is refused with nothing
// written. VLIBCFileSetSectionValue sets `key` in `section`, and
// VLIBCIFileModifySection sets every pair of `hash` in it (with `replaceAll`
// also removing the keys the hash does not hold); both write nothing and
// return 0 when the file does not hold the section. VLIBCFileAddSection
// sets every pair of `hash` in `section`, appending the section at the end
// of the file when the file does not hold it. `flags` and `reserved` are
// unused.
//
// Results: reads return 0 on success, writes 1 when the file holds the
// section afterwards as asked (0 as said above). Failures are negative errno
// values: -ENOENT no file, -EBADMSG a malformed file, -ENODATA no such
// section (reads), -EINVAL a refused argument, -ENOMEM, -EIO an injected
// fault (vlibc_debug.h), or the error of the failed system call. A failed
// write leaves the file as it was, except when only the flush of the
// directory after the replacement failed: then the new version is in place
// (readers see it) but may not survive a crash; the write returns that
// error and logs at error priority that the change is in place.
int VLIBCFileEnumSection(const char* path, VLIBC_SZLIST** list);
// Adds the pairs of `section` to the hash (see above for the version read).
int VLIBCFileGetSection(const char* path, const char* section, VLIBC_SZHASH** hash);
int VLIBCFileSetSectionValue(const char* path, const char* section, const char* key,
                             const char* value, const char* lineTemplate);
int VLIBCFileAddSection(const char* path, const char* section, VLIBC_SZHASH* hash, int flags);
int VLIBCIFileModifySection(const char* path, const char* section, const char* reserved,
                            VLIBC_SZHASH* hash, int replaceAll, int flags);

// Write groups (vlibc/write_group.h): the writes that the calling thread
// makes to `path` between VLIBCFileGroupBegin and VLIBCFileGroupCommit reach
// the file as one atomic, durable replacement at the commit, all or none;
// until then only this thread's reads of `path` see them. Begin needs a
// semaphore lock held by the calling thread (-EPERM otherwise) and no group
// open on it (-EBUSY). Commit writes what the group holds (nothing when no
// write changed anything) and ends the group, also when it fails: 0, or a
// negative errno as for a write, the file then left as it was (-ESTALE:
// another writer changed or replaced the file since the group read it), but
// for a failed flush of the directory after the replacement, which is
// logged as for a write. Abort drops the group's writes. VLIBCSemUnlock and
// VLIBCSemClose commit a group still open on the calling thread before they
// release a lock. Without a group every write is durable on return.
int VLIBCFileGroupBegin(const char* path);
int VLIBCFileGroupCommit(void);
void VLIBCFileGroupAbort(void);

// The system-wide semaphore.
//
// VLIBCSemOpen: a handle (positive), or a negative errno (-ETIMEDOUT when
// the semaphore was created but never initialised). VLIBCSemLock waits
// until the caller holds the semaphore and returns 0; any other result is
// negative and means the semaphore is not held (-EIDRM when it was removed
// before or while the caller waited, -EBADF for a handle not open), so
// nothing may be written under it. VLIBCSemTimedLock is VLIBCSemLock that
// waits at most the process's lock bound (VLIBCSemSetLockBound, in
// milliseconds, 10000 unless set; 0 does not wait) and then fails with
// -ETIMEDOUT. VLIBCSemUnlock returns the result of the commit of a write
// group still open on the calling thread (see above) when that failed, and
// releases the lock whatever it returns but -EBADF or -EPERM.
int VLIBCSemOpen(int key);
int VLIBCSemLock(int handle);
int VLIBCSemTimedLock(int handle);
void VLIBCSemSetLockBound(long ms);
long VLIBCSemLockBound(void);
int VLIBCSemUnlock(int handle);
int VLIBCSemClose(int handle);

// String formatting: a new string formatted printf-style, or NULL.
char* VLIBCStrGet(const char* format, ...) __attribute__((format(printf, 1, 2)));
void VLIBCStrPut(char* string);

#ifdef __cplusplus
}
#endif

#endif  // VORN_PLATFORM_VLIBC_H_

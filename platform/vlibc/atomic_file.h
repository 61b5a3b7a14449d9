// Atomic replacement of a whole file.
//
// The new bytes go to a temporary file in the same directory, which gets the
// owner, mode and extended attributes (security labels, POSIX ACLs, user and
// trusted attributes) of the file it replaces, is flushed with fsync and
// renamed over the original; then the directory is flushed. A process killed
// at any point leaves the old file or the new one, never a mix. The rename
// is the moment the new version takes effect: readers see it from then on,
// and it survives a crash once the directory's flush has succeeded. The file is
// replaced, not rewritten: another hard link to the old file keeps the old
// bytes. A symbolic link is followed: the file it names is replaced, the link
// stays. The file must exist: it is never created.
//
// Temporary files are named "." + the file's name + ".tmp" + six random
// characters. Their writer holds an exclusive flock on its temporary file
// from before it has any content until after the rename, so a temporary
// file of that name that nobody has locked belongs to a writer that died.
// Every replacement first removes those leftovers of its own file (it locks
// each one without waiting, and unlinks it only when the name still names
// the inode it locked). A live writer's file is never removed, whatever
// process, PID namespace or reused PID it runs under. A writer whose new
// file was removed before it locked it (the one moment it is unlocked)
// sees that the file has no name left and starts over with a new one.
//
// Right before the rename the path must still name the inode that the new
// bytes were planned from, unchanged (same device, inode, size and
// modification time); when the file was deleted, replaced or written in
// place meanwhile, the write fails and the temporary file is removed, so a
// deleted file is not brought back and another writer's change is not
// overwritten. That check narrows the window but cannot
// close it: a change between the check and the rename still goes unseen.
// Only a lock closes it, which is why writers of the registry hold the
// system semaphore (VLIBCSemLock) around their writes.
//
// Thread-safety: safe from any thread; concurrent replacements of one file
// are each atomic, and the last rename wins.
#ifndef VORN_PLATFORM_VLIBC_ATOMIC_FILE_H_
#define VORN_PLATFORM_VLIBC_ATOMIC_FILE_H_

#include <sys/stat.h>

#include <string_view>
#include <vector>

namespace vlibc {

// Replaces the file at `path`, whose current stat is `old_st` (the fstat of
// the descriptor its bytes were read through), with `data`. 0 when the new
// version is in place and flushed. Otherwise a negative errno, and
// `*in_place` tells which of two outcomes it is:
// - false: the file is left as it was (-ENOENT when the file no longer
//   exists, -ESTALE when the path names another inode than `old_st`'s or
//   that inode's size or modification time changed, the
//   error of a mode, owner or extended attribute that cannot be given to the
//   new file, of the write or of its flush);
// - true: only the flush of the directory after the rename failed. The new
//   version is in place and every reader sees it, but a crash before the
//   directory reaches the disk may bring the old one back.
int ReplaceFile(const char* path, const struct stat& old_st, std::string_view data, bool* in_place);

// The same with the new bytes given as `pieces`, written in order (with
// writev, straight from where they lie), so that no whole new text has to be
// built in memory first. `new_st`, when given, gets the stat of the new file
// as it stands right after the rename (set whenever *in_place is true).
int ReplaceFile(const char* path, const struct stat& old_st,
                const std::vector<std::string_view>& pieces, bool* in_place,
                struct stat* new_st = nullptr);

// Test hook: `hook` (nullptr for none) runs in every ReplaceFile after the
// temporary file is complete and right before the check and the rename.
void SetBeforeRenameHookForTest(void (*hook)());

// Test hook: `hook` (nullptr for none) runs in place of the flush of the
// directory after the rename; a non-zero result is taken as the errno of a
// failed flush, 0 lets the real flush run.
void SetDirectorySyncHookForTest(int (*hook)());

// Test hook: `hook` (nullptr for none) runs before each extended attribute
// is set on the new file; a non-zero result is taken as the errno of a
// failed set.
void SetXattrHookForTest(int (*hook)(const char* name));

}  // namespace vlibc

#endif  // VORN_PLATFORM_VLIBC_ATOMIC_FILE_H_

// Atomic replacement of a whole file.
//
// The new bytes go to a temporary file in the same directory, which gets the
// owner and mode of the file it replaces, is flushed with fsync and renamed
// over the original; then the directory is flushed. A process killed at any
// point leaves the old file or the new one, never a mix (at worst a stray
// temporary file, named "." + the file's name + ".tmp" + six characters).
// A symbolic link is followed: the file it names is replaced, the link
// stays. The file must exist: it is never created.
//
// Thread-safety: safe from any thread; concurrent replacements of one file
// are each atomic, and the last rename wins.
#ifndef VORN_PLATFORM_VLIBC_ATOMIC_FILE_H_
#define VORN_PLATFORM_VLIBC_ATOMIC_FILE_H_

#include <sys/stat.h>

#include <string_view>

namespace vlibc {

// Replaces the file at `path`, whose current stat is `old_st`, with `data`.
// 0, or a negative errno with the file left as it was.
int ReplaceFile(const char* path, const struct stat& old_st, std::string_view data);

}  // namespace vlibc

#endif  // VORN_PLATFORM_VLIBC_ATOMIC_FILE_H_

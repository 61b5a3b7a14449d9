// Atomic replacement of a whole file.

#include "platform/vlibc/atomic_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/fd_io.h"
#include "support/unique_fd.h"

namespace vlibc {
namespace {

using vorn_support::UniqueFd;

constexpr size_t kRandomChars = 6;  // mkostemp's XXXXXX
constexpr int kCreateAttempts = 10;

std::atomic<void (*)()> g_before_rename{nullptr};
std::atomic<int (*)(const char*)> g_xattr_hook{nullptr};
std::atomic<int (*)()> g_dir_sync_hook{nullptr};

constexpr size_t kMaxIov = 1024;  // IOV_MAX on Linux

// Writes `pieces` in order, at most kMaxIov of them per writev.
int WriteAll(int fd, const std::vector<std::string_view>& pieces) {
  struct iovec iov[kMaxIov];
  size_t i = 0;    // the first piece not yet written whole
  size_t off = 0;  // bytes of pieces[i] already written
  for (;;) {
    while (i < pieces.size() && off == pieces[i].size()) {
      ++i;
      off = 0;
    }
    if (i == pieces.size()) return 0;
    int count = 0;
    for (size_t j = i; j < pieces.size() && count < static_cast<int>(kMaxIov); ++j) {
      const size_t skip = j == i ? off : 0;
      if (pieces[j].size() == skip) continue;
      iov[count].iov_base = const_cast<char*>(pieces[j].data() + skip);
      iov[count].iov_len = pieces[j].size() - skip;
      ++count;
    }
    const ssize_t w = vorn_support::RetryOnEintr([&] { return writev(fd, iov, count); });
    if (w < 0) return -errno;
    if (w == 0) return -EIO;
    // Advance past the bytes written.
    size_t left = static_cast<size_t>(w);
    while (left > 0) {
      const size_t rest = pieces[i].size() - off;
      if (left < rest) {
        off += left;
        break;
      }
      left -= rest;
      ++i;
      off = 0;
    }
  }
}

bool SameInode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The same inode with the same content as far as its stat tells: size and
// modification time too. (A change of metadata alone, such as a new label,
// does not count: the new file takes the old one's metadata as it is then.)
bool SameContent(const struct stat& a, const struct stat& b) {
  return SameInode(a, b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Gives the new file the owner and mode of the old one. Owner first: a
// change of owner may clear set-id bits of the mode.
int CopyOwnerAndMode(int fd, const struct stat& old_st) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -errno;
  if ((st.st_uid != old_st.st_uid || st.st_gid != old_st.st_gid) &&
      fchown(fd, old_st.st_uid, old_st.st_gid) != 0) {
    return -errno;
  }
  if (fchmod(fd, old_st.st_mode & 07777) != 0) return -errno;
  return 0;
}

// The names of the extended attributes of `fd`, NUL-separated; empty when
// the file system keeps none.
int ListXattrs(int fd, std::vector<char>* names) {
  for (;;) {
    ssize_t n = flistxattr(fd, nullptr, 0);
    if (n < 0) return errno == ENOTSUP ? 0 : -errno;
    names->resize(static_cast<size_t>(n));
    if (n == 0) return 0;
    n = flistxattr(fd, names->data(), names->size());
    if (n >= 0) {
      names->resize(static_cast<size_t>(n));
      return 0;
    }
    if (errno != ERANGE) return -errno;  // ERANGE: grew meanwhile, ask again
  }
}

// Copies every extended attribute of `from` to `to`. Runs after the owner
// change, which may drop attributes such as file capabilities.
int CopyXattrs(int from, int to) {
  std::vector<char> names;
  int rc = ListXattrs(from, &names);
  if (rc != 0) return rc;
  std::vector<char> value;
  for (size_t at = 0; at < names.size(); at += strlen(&names[at]) + 1) {
    const char* name = &names[at];
    ssize_t n;
    for (;;) {
      n = fgetxattr(from, name, nullptr, 0);
      if (n < 0) break;
      value.resize(static_cast<size_t>(n) + 1);  // never empty: data() is valid
      n = fgetxattr(from, name, value.data(), value.size());
      if (n >= 0 || errno != ERANGE) break;
    }
    if (n < 0) {
      if (errno == ENODATA) continue;  // removed since it was listed
      return -errno;
    }
    if (int (*hook)(const char*) = g_xattr_hook.load()) {
      if (int err = hook(name)) return -err;
    }
    if (fsetxattr(to, name, value.data(), static_cast<size_t>(n), 0) != 0) return -errno;
  }
  return 0;
}

// True when `name` is one of the temporary names of the file `base`.
bool IsTemporaryOf(const char* name, const std::string& prefix) {
  return strncmp(name, prefix.c_str(), prefix.size()) == 0 &&
         strlen(name) == prefix.size() + kRandomChars;
}

// Removes the temporary files of `prefix` in `dir` whose writers are gone:
// those that nobody holds locked. A name that no longer names the inode
// that was locked is left alone.
void RemoveLeftovers(int dir, const std::string& prefix) {
  UniqueFd listing(dup(dir));
  if (!listing) return;
  DIR* d = fdopendir(listing.get());
  if (d == nullptr) return;
  listing.Release();  // the directory stream owns it now; closedir closes it
  rewinddir(d);
  std::vector<std::string> stale;
  while (struct dirent* e = readdir(d)) {
    if (IsTemporaryOf(e->d_name, prefix)) stale.emplace_back(e->d_name);
  }
  closedir(d);
  for (const std::string& name : stale) {
    UniqueFd fd(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat locked;
    struct stat named;
    if (!fd || fstat(fd.get(), &locked) != 0 || !S_ISREG(locked.st_mode)) continue;
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its writer lives
    if (fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (SameInode(locked, named)) unlinkat(dir, name.c_str(), 0);
  }
}

// Creates and locks a new temporary file for `prefix` in `dir`; *name gets
// its name. The descriptor, or a negative errno.
int CreateTemporary(int dir, const std::string& dir_path, const std::string& prefix,
                    std::string* name) {
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::string path = dir_path + "/" + prefix + std::string(kRandomChars, 'X');
    UniqueFd fd(mkostemp(&path[0], O_CLOEXEC));
    if (!fd) return -errno;
    *name = path.substr(dir_path.size() + 1);
    int rc = vorn_support::RetryOnEintr([&] { return flock(fd.get(), LOCK_EX); });
    if (rc != 0) {
      rc = -errno;
      unlinkat(dir, name->c_str(), 0);
      return rc;
    }
    // Another writer's clean-up may have taken it for a leftover before it
    // was locked: then it has no name any more.
    struct stat st;
    struct stat named;
    if (fstat(fd.get(), &st) != 0) {
      rc = -errno;
      unlinkat(dir, name->c_str(), 0);
      return rc;
    }
    if (st.st_nlink > 0 && fstatat(dir, name->c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameInode(st, named)) {
      return fd.Release();
    }
  }
  return -EAGAIN;
}

// 0 when `target` still names the inode of `old_st`, unchanged.
int StillTheSameFile(const std::string& target, const struct stat& old_st) {
  struct stat now;
  if (stat(target.c_str(), &now) != 0) return -errno;
  return SameContent(now, old_st) ? 0 : -ESTALE;
}

// The new file's content and metadata, written and flushed.
int Fill(int fd, int old_fd, const struct stat& old_st, const std::vector<std::string_view>& data) {
  int rc = CopyOwnerAndMode(fd, old_st);
  if (rc == 0) rc = CopyXattrs(old_fd, fd);
  if (rc == 0) rc = WriteAll(fd, data);
  if (rc == 0 && fsync(fd) != 0) rc = -errno;
  return rc;
}

// Flushes the directory, so that the rename done in it survives a crash.
int SyncDirectory(int dir) {
  if (int (*hook)() = g_dir_sync_hook.load()) {
    if (int err = hook()) return -err;
  }
  return fsync(dir) != 0 ? -errno : 0;
}

}  // namespace

void SetBeforeRenameHookForTest(void (*hook)()) { g_before_rename.store(hook); }

void SetXattrHookForTest(int (*hook)(const char* name)) { g_xattr_hook.store(hook); }

void SetDirectorySyncHookForTest(int (*hook)()) { g_dir_sync_hook.store(hook); }

int ReplaceFile(const char* path, const struct stat& old_st, std::string_view data,
                bool* in_place) {
  return ReplaceFile(path, old_st, std::vector<std::string_view>{data}, in_place);
}

int ReplaceFile(const char* path, const struct stat& old_st,
                const std::vector<std::string_view>& pieces, bool* in_place, struct stat* new_st) {
  *in_place = false;
  char resolved[PATH_MAX];
  if (realpath(path, resolved) == nullptr) return -errno;
  std::string target(resolved);
  size_t slash = target.rfind('/');
  std::string dir_path = slash == 0 ? "" : target.substr(0, slash);
  std::string base = target.substr(slash + 1);
  std::string prefix = "." + base + ".tmp";

  UniqueFd dir(open(dir_path.empty() ? "/" : dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return -errno;
  // The file whose attributes the new one takes: the one planned from.
  UniqueFd old_fd(openat(dir.get(), base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!old_fd) return -errno;
  struct stat st;
  if (fstat(old_fd.get(), &st) != 0) return -errno;
  if (!SameContent(st, old_st)) return -ESTALE;

  RemoveLeftovers(dir.get(), prefix);
  std::string tmp;
  int fd = CreateTemporary(dir.get(), dir_path, prefix, &tmp);
  if (fd < 0) return fd;
  UniqueFd locked(fd);  // the lock lasts until the rename is done
  int rc = Fill(locked.get(), old_fd.get(), old_st, pieces);
  if (rc == 0) {
    if (void (*hook)() = g_before_rename.load()) hook();
    rc = StillTheSameFile(target, old_st);
  }
  if (rc == 0 && renameat(dir.get(), tmp.c_str(), dir.get(), base.c_str()) != 0) rc = -errno;
  if (rc != 0) {
    unlinkat(dir.get(), tmp.c_str(), 0);
    return rc;
  }
  // Renamed: the new version is what every reader sees, whatever follows.
  *in_place = true;
  if (new_st != nullptr && fstat(locked.get(), new_st) != 0) *new_st = {};
  locked.Reset();
  old_fd.Reset();  // the old version's space goes back with its last user
  return SyncDirectory(dir.get());
}

}  // namespace vlibc

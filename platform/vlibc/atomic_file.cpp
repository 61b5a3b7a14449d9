// Atomic replacement of a whole file.

#include "platform/vlibc/atomic_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace vlibc {
namespace {

int WriteAll(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t w = write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  return 0;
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

std::atomic<void (*)()> g_before_rename{nullptr};

// 0 when `target` still names the inode of `old_st`.
int StillTheSameFile(const std::string& target, const struct stat& old_st) {
  struct stat now;
  if (stat(target.c_str(), &now) != 0) return -errno;
  if (now.st_dev != old_st.st_dev || now.st_ino != old_st.st_ino) return -ESTALE;
  return 0;
}

}  // namespace

void SetBeforeRenameHookForTest(void (*hook)()) { g_before_rename.store(hook); }

int ReplaceFile(const char* path, const struct stat& old_st, std::string_view data) {
  char resolved[PATH_MAX];
  if (realpath(path, resolved) == nullptr) return -errno;
  std::string target(resolved);
  size_t slash = target.rfind('/');
  std::string dir = slash == 0 ? "/" : target.substr(0, slash);
  std::string tmp = dir + (dir == "/" ? "." : "/.") + target.substr(slash + 1) + ".tmpXXXXXX";

  int fd = mkostemp(&tmp[0], O_CLOEXEC);
  if (fd < 0) return -errno;
  int rc = CopyOwnerAndMode(fd, old_st);
  if (rc == 0) rc = WriteAll(fd, data);
  if (rc == 0 && fsync(fd) != 0) rc = -errno;
  if (close(fd) != 0 && rc == 0) rc = -errno;
  if (rc == 0) {
    if (void (*hook)() = g_before_rename.load()) hook();
    rc = StillTheSameFile(target, old_st);
  }
  if (rc == 0 && rename(tmp.c_str(), target.c_str()) != 0) rc = -errno;
  if (rc != 0) {
    unlink(tmp.c_str());
    return rc;
  }

  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return -errno;
  if (fsync(dfd) != 0) rc = -errno;
  close(dfd);
  return rc;
}

}  // namespace vlibc

// Isolation of a test process: namespaces and the tmpfs at /usr/vorn/etc.

#include "testkit/isolation.h"

#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace vorn_test {
namespace {

bool g_isolated = false;
// Counts only what FreshEtcDir mounted, so that its unmount loop stops above the base tmpfs and
// never uncovers the real directory.
int g_fresh_mounts = 0;  // per-test tmpfs mounts stacked on the base one

// Prints errno, so it must be called before anything else can change it.
[[noreturn]] void Die(const char* what) {
  fprintf(stderr, "test isolation: %s: %s\n", what, strerror(errno));
  _exit(99);
}

void MountEtcTmpfs() {
  if (mount("vorn-test", kEtcDir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=1g") != 0) {
    Die("mount tmpfs at /usr/vorn/etc");
  }
}

bool UnderEtcDir(const std::string& dir) {
  // The trailing slash rejects siblings such as /usr/vorn/etc2, and also /usr/vorn/etc itself.
  const std::string prefix = std::string(kEtcDir) + "/";
  return dir.compare(0, prefix.size(), prefix) == 0 && dir.find("/../") == std::string::npos;
}

}  // namespace

void EnterIsolation() {
  if (g_isolated) return;
  if (unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0) Die("unshare(CLONE_NEWNS|CLONE_NEWIPC)");
  // Nothing mounted from here on propagates back to the machine.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Die("make / private");
  std::error_code ec;
  // This runs before the tmpfs is mounted, so a missing directory is created on the underlying
  // file system and outlives the process.
  std::filesystem::create_directories(kEtcDir, ec);
  if (ec) {
    // create_directories reports through ec, but Die reads errno.
    errno = ec.value();
    Die("mkdir /usr/vorn/etc");
  }
  MountEtcTmpfs();
  // Set only after every step succeeded; until then the functions below refuse to mount or
  // unmount.
  g_isolated = true;
}

bool IsIsolated() { return g_isolated; }

void FreshEtcDir() {
  if (!g_isolated) {
    fprintf(stderr, "test isolation: not isolated; refusing to touch /usr/vorn/etc\n");
    _exit(99);
  }
  while (g_fresh_mounts > 0) {
    // MNT_DETACH succeeds even while files there are still open, and takes mounts below it, such
    // as those from MountTmpfs, along. From the second call on, the count goes from 1 to 0 and
    // back to 1, so mounts don't pile up.
    if (umount2(kEtcDir, MNT_DETACH) != 0) Die("umount /usr/vorn/etc");
    --g_fresh_mounts;
  }
  MountEtcTmpfs();
  ++g_fresh_mounts;
}

int MountTmpfs(const std::string& dir, size_t bytes) {
  if (!g_isolated || !UnderEtcDir(dir)) return EPERM;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return ec.value();
  const std::string options = "mode=0755,size=" + std::to_string(bytes);
  if (mount("vorn-test-small", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    return errno;
  }
  return 0;
}

int UnmountDir(const std::string& dir) {
  if (!g_isolated || !UnderEtcDir(dir)) return EPERM;
  return umount2(dir.c_str(), MNT_DETACH) == 0 ? 0 : errno;
}

}  // namespace vorn_test

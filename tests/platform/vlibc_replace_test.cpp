// What a write keeps and gives back: the replaced file's extended
// attributes (labels, ACLs, user attributes) as well as its mode and owner;
// no temporary file of a dead writer, and never that of a live one; and the
// disk space of replaced versions, on a partition that fits two copies.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/vlibc.h"
#include "platform/vlibc/atomic_file.h"
#include "platform/vlibc_test_util.h"
#include "support/unique_fd.h"
#include "testkit/child.h"
#include "testkit/isolation.h"
#include "testkit/syslog_capture.h"

namespace {

using vlibc_test::FileTest;
using vlibc_test::Pairs;
using vorn_support::UniqueFd;

// The value of attribute `name` of `path`; *found tells whether it is set.
std::string Xattr(const std::string& path, const char* name, bool* found) {
  char buf[4096];
  ssize_t n = getxattr(path.c_str(), name, buf, sizeof buf);
  *found = n >= 0;
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// A POSIX access ACL as the kernel stores it in system.posix_acl_access:
// owner rw, user 1234 r, group r, mask r, others none.
std::string AccessAcl() {
  struct Entry {
    uint16_t tag;
    uint16_t perm;
    uint32_t id;
  };
  constexpr uint32_t kUndefined = 0xffffffffu;
  const Entry entries[] = {{0x01, 6, kUndefined},   // owner
                           {0x02, 4, 1234},         // named user
                           {0x04, 4, kUndefined},   // owning group
                           {0x10, 4, kUndefined},   // mask
                           {0x20, 0, kUndefined}};  // others
  const uint32_t version = 2;
  std::string acl(reinterpret_cast<const char*>(&version), sizeof version);
  acl.append(reinterpret_cast<const char*>(entries), sizeof entries);
  return acl;
}

struct Attr {
  const char* name;
  std::string value;
};

std::vector<Attr> Attrs() {
  return {{"user.origin", "service"},
          {"trusted.tag", std::string("bin\0ary", 7)},
          {"security.label", "system_u:object_r:vorn_etc_t:s0"},
          {"system.posix_acl_access", AccessAcl()}};
}

// Every write keeps the file's extended attributes, whichever its kind, as
// well as its mode and owner.
TEST_F(FileTest, AWriteKeepsExtendedAttributesModeAndOwner) {
  const std::vector<std::pair<const char*, std::function<int()>>> writes = {
      {"set", [this] { return Set("A", "k", "2"); }},
      {"add",
       [this] {
         return Add("B", {{"j", "1"}});
       }},
      {"modify",
       [this] {
         return Modify("A", {{"k", "3"}});
       }},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.first);
    unlink(path_.c_str());
    Put("[A]\n\tk=\"1\"\n");
    ASSERT_EQ(chown(path_.c_str(), 4321, 765), 0);
    ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
    for (const Attr& a : Attrs()) {
      ASSERT_EQ(setxattr(path_.c_str(), a.name, a.value.data(), a.value.size(), 0), 0)
          << a.name << ": " << strerror(errno);
    }
    struct stat before;
    ASSERT_EQ(stat(path_.c_str(), &before), 0);
    ASSERT_EQ(w.second(), 1);
    struct stat after;
    ASSERT_EQ(stat(path_.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "not replaced";
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, 4321u);
    EXPECT_EQ(after.st_gid, 765u);
    for (const Attr& a : Attrs()) {
      bool found = false;
      EXPECT_EQ(Xattr(path_, a.name, &found), a.value) << a.name;
      EXPECT_TRUE(found) << a.name << " was dropped";
    }
  }
}

int g_refused_errno = 0;
const char* g_refused_name = nullptr;
int RefuseOne(const char* name) { return strcmp(name, g_refused_name) == 0 ? g_refused_errno : 0; }

// An attribute that cannot be given to the new file fails the write: the
// registry stays as it was (same inode, bytes and attributes) and no
// temporary file is left.
TEST_F(FileTest, AnAttributeThatCannotBeKeptFailsTheWrite) {
  const char* kRefused[] = {"user.origin", "security.label", "system.posix_acl_access"};
  for (const char* refused : kRefused) {
    SCOPED_TRACE(refused);
    unlink(path_.c_str());
    const std::string kText = "[A]\n\tk=\"1\"\n";
    Put(kText);
    for (const Attr& a : Attrs()) {
      ASSERT_EQ(setxattr(path_.c_str(), a.name, a.value.data(), a.value.size(), 0), 0);
    }
    struct stat before;
    ASSERT_EQ(stat(path_.c_str(), &before), 0);
    g_refused_name = refused;
    g_refused_errno = EPERM;
    vlibc::SetXattrHookForTest(RefuseOne);
    const int rc = Set("A", "k", "2");
    vlibc::SetXattrHookForTest(nullptr);
    EXPECT_EQ(rc, -EPERM);
    struct stat after;
    ASSERT_EQ(stat(path_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(Text(), kText);
    EXPECT_EQ(vlibc_test::DirEntries(vorn_test::kEtcDir), std::vector<std::string>{"test.info"});
    bool found = false;
    Xattr(path_, refused, &found);
    EXPECT_TRUE(found);
  }
}

int g_dir_sync_errno = 0;
int FailDirectorySync() { return g_dir_sync_errno; }

// The rename is the moment a write takes effect. When only the flush of the
// directory after it fails (a power loss may then bring the old version
// back), ReplaceFile says that the new version is in place; a write of the
// library answers the error, so no caller counts on the change surviving,
// and logs that it took effect. A failure before the rename leaves the file
// as it was and says so too.
TEST_F(FileTest, AFailedDirectoryFlushSaysTheNewVersionIsInPlace) {
  Put("[A]\n\tk=\"1\"\n");
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  g_dir_sync_errno = EIO;
  vlibc::SetDirectorySyncHookForTest(FailDirectorySync);
  bool in_place = false;
  EXPECT_EQ(vlibc::ReplaceFile(path_.c_str(), st, "[A]\n\tk=\"2\"\n", &in_place), -EIO);
  EXPECT_TRUE(in_place);
  EXPECT_EQ(Text(), "[A]\n\tk=\"2\"\n");

  vorn_test::ClearSyslog();
  const int rc = Set("A", "k", "3");
  vlibc::SetDirectorySyncHookForTest(nullptr);
  EXPECT_EQ(rc, -EIO);
  EXPECT_EQ(Text(), "[A]\n\tk=\"3\"\n");
  EXPECT_EQ(
      vorn_test::SyslogLines(),
      std::vector<std::string>{path_ + ": written, but flushing its directory failed (Input/output "
                                       "error): the new version is in place and may not survive a "
                                       "crash"});
  EXPECT_EQ(vorn_test::SyslogPriorities(), std::vector<int>{LOG_ERR});
  EXPECT_EQ(vlibc_test::DirEntries(vorn_test::kEtcDir), std::vector<std::string>{"test.info"});

  // `st` is the first version's: the file was replaced since, nothing is.
  in_place = true;
  EXPECT_EQ(vlibc::ReplaceFile(path_.c_str(), st, "[A]\n\tk=\"4\"\n", &in_place), -ESTALE);
  EXPECT_FALSE(in_place);
  EXPECT_EQ(Text(), "[A]\n\tk=\"3\"\n");
  // Without the fault the next write flushes as ever, and logs nothing.
  vorn_test::ClearSyslog();
  EXPECT_EQ(Set("A", "k", "5"), 1);
  EXPECT_EQ(vorn_test::SyslogLines(), std::vector<std::string>{});
}

// A write replaces the file: another hard link keeps the old bytes.
TEST_F(FileTest, AWriteReplacesTheFileSoAHardLinkKeepsTheOldBytes) {
  const std::string link = std::string(vorn_test::kEtcDir) + "/link.info";
  Put("[A]\n\tk=\"1\"\n");
  ASSERT_EQ(::link(path_.c_str(), link.c_str()), 0);
  ASSERT_EQ(Set("A", "k", "2"), 1);
  EXPECT_EQ(Text(), "[A]\n\tk=\"2\"\n");
  EXPECT_EQ(vorn_test::ReadFile(link), "[A]\n\tk=\"1\"\n");
}

// Temporary files of this file that nobody holds locked are a dead writer's
// and go with the next write; one that a live writer (here another process)
// holds locked stays, and so do names that are not this file's temporaries.
TEST_F(FileTest, AWriteRemovesDeadWritersTemporariesOnly) {
  const std::string dir = vorn_test::kEtcDir;
  Put("[A]\n\tk=\"1\"\n");
  const std::vector<std::string> dead = {".test.info.tmpAb12Cd", ".test.info.tmp000000"};
  const std::vector<std::string> kept = {
      ".test.info.tmpLive01",    // locked by a live writer
      ".test.info.tmpTooLong1",  // not one of its names
      ".test.info.tmp12345",     // not one of its names
      ".other.info.tmpAb12Cd",   // another file's
      "test.info.tmpAb12Cd",     // not hidden: not one of its names
  };
  for (const std::string& name : dead) vorn_test::WriteFile(dir + "/" + name, "partial");
  for (const std::string& name : kept) vorn_test::WriteFile(dir + "/" + name, "partial");
  // A symbolic link with a temporary's name is not followed or removed
  // through: its target stays.
  ASSERT_EQ(symlink("link-target", (dir + "/.test.info.tmpSymLnk").c_str()), 0);
  vorn_test::WriteFile(dir + "/link-target", "target");

  vorn_test::Child live([&dir](const vorn_test::ChildPipe& pipe) {
    UniqueFd fd(open((dir + "/.test.info.tmpLive01").c_str(), O_RDWR | O_CLOEXEC));
    if (!fd || flock(fd.get(), LOCK_EX) != 0) return 1;
    pipe.Send('L');
    for (;;) pause();
  });
  ASSERT_TRUE(live.Receive(10000));

  ASSERT_EQ(Set("A", "k", "2"), 1);
  std::vector<std::string> want = kept;
  want.push_back("test.info");
  want.push_back("link-target");
  want.push_back(".test.info.tmpSymLnk");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(vlibc_test::DirEntries(dir), want);
  EXPECT_EQ(vorn_test::ReadFile(dir + "/link-target"), "target");

  // Once its writer is gone, the live writer's file goes too.
  live.Kill(SIGKILL);
  ASSERT_EQ(Set("A", "k", "3"), 1);
  want.erase(std::find(want.begin(), want.end(), ".test.info.tmpLive01"));
  EXPECT_EQ(vlibc_test::DirEntries(dir), want);
}

// Writer processes racing without the semaphore: each write either
// succeeds or finds that another replaced the file first (-ESTALE); none
// loses its temporary file to another writer's clean-up (which would fail
// its rename with -ENOENT), and none is left behind.
TEST_F(FileTest, RacingWritersNeverRemoveEachOthersTemporaries) {
  constexpr int kWriters = 4;
  constexpr int kWrites = 150;
  Put("[A]\n\tk=\"0\"\n");
  std::vector<std::unique_ptr<vorn_test::Child>> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(std::make_unique<vorn_test::Child>([this, w](const vorn_test::ChildPipe&) {
      for (int i = 0; i < kWrites; ++i) {
        const std::string value = std::to_string(w) + "-" + std::to_string(i);
        const int rc = Set("A", "k", value);
        if (rc != 1 && rc != -ESTALE) return 10 + (-rc % 200);
      }
      return 0;
    }));
    ASSERT_TRUE(writers.back()->started());
  }
  for (auto& writer : writers) EXPECT_EQ(writer->Wait(), 0) << "a write failed otherwise";
  EXPECT_EQ(vlibc_test::DirEntries(vorn_test::kEtcDir), std::vector<std::string>{"test.info"});
  int rc = 0;
  EXPECT_EQ(Section("A", &rc).size(), 1u);
}

// On a partition that fits two copies of the registry, reads and writes of
// this library never keep a third: the synchronisation service, replacing
// the file by a new one and a rename, always has the room it needs.
TEST_F(FileTest, ReplacedVersionsGiveTheirSpaceBack) {
  const std::string dir = std::string(vorn_test::kEtcDir) + "/small";
  constexpr size_t kRegistryBytes = 4 << 20;
  // Two copies and a little room for the directory and rounding.
  ASSERT_EQ(vorn_test::MountTmpfs(dir, 2 * kRegistryBytes + (256 << 10)), 0);
  const std::string path = dir + "/vornTEV.info";
  auto registry = [](int gen) {
    std::string text = "[SHARE_a]\n\tRunningID=\"C" + std::to_string(gen) + "\"\n[Big]\n\tv=\"";
    text.append(kRegistryBytes - text.size() - 3, static_cast<char>('a' + gen % 26));
    return text + "\"\n";
  };
  ASSERT_EQ(vorn_test::ReplaceByRename(path, registry(0)), 0);
  for (int round = 1; round <= 10; ++round) {
    SCOPED_TRACE(round);
    // The module's reads and one of its writes...
    int rc = 0;
    vlibc_test::Enum(path, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(vlibc_test::Get(path, "SHARE_a", &rc),
              (Pairs{{"RunningID", "C" + std::to_string(round - 1)}}));
    ASSERT_EQ(VLIBCFileSetSectionValue(path.c_str(), "SHARE_a", "RunningID", "", "\t%s=\"%s\"\n"),
              1);
    // ...then the service's next write, twice.
    ASSERT_EQ(vorn_test::ReplaceByRename(path, registry(round)), 0);
    ASSERT_EQ(vorn_test::ReplaceByRename(path, registry(round)), 0);
  }
  EXPECT_EQ(vorn_test::UnmountDir(dir), 0);
}

}  // namespace

// The parsed-file cache.

#include "platform/vlibc/file_cache.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <utility>

#include "support/fd_io.h"
#include "support/unique_fd.h"

namespace vlibc {
namespace {

using vorn_support::UniqueFd;

constexpr size_t kMaxPaths = 32;
constexpr int kReadAttempts = 5;
// Longer than one tick of the kernel's coarse clock, which stamps file
// times (HZ is at least 100), and than the granularity of file systems
// that keep fractions of a second.
constexpr long long kSettleNs = 20 * 1000 * 1000LL;
// For a file system that keeps whole seconds (or two, as FAT does).
constexpr long long kSettleCoarseNs = 2 * 1000 * 1000 * 1000LL;

long long Ns(const struct timespec& t) {
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// True when every later change of the file read with stat `st` from
// `read_start` on gets another status-change time than `st`'s.
bool Settled(const struct stat& st, const struct timespec& read_start) {
  const bool whole_seconds = st.st_ctim.tv_nsec == 0 && st.st_mtim.tv_nsec == 0;
  return Ns(st.st_ctim) + (whole_seconds ? kSettleCoarseNs : kSettleNs) < Ns(read_start);
}

// A cached version; `settled` tells whether its key alone identifies it.
struct Entry {
  std::shared_ptr<const ParsedFile> file;
  bool settled = false;
};

std::atomic<long> g_parses{0};
std::atomic<bool> g_trusted_for_test{false};
std::atomic<bool> g_key_blind_for_test{false};
std::shared_mutex g_mu;
// path -> latest version read. Never destroyed: readers may run at exit.
auto* g_cache = new std::map<std::string, Entry>();

// True when the file whose stats before and after a read are `before` and
// `after` kept its bytes meanwhile. A new status-change time that comes with
// a new link count is the file losing its name (another file renamed over
// it, as every replacement does) or gaining one: its bytes stay, and a
// reader that held it open read one whole version. Without that, a reader
// slower than a run of replacements would lose every retry to them.
// A write is stricter (`for_write`): it plans from the file as it is, so it
// reads a file that lost its name again.
bool UnchangedWhileRead(const struct stat& before, const struct stat& after, bool for_write) {
  const bool same_bytes = before.st_dev == after.st_dev && before.st_ino == after.st_ino &&
                          before.st_size == after.st_size &&
                          before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
                          before.st_mtim.tv_nsec == after.st_mtim.tv_nsec;
  if (!same_bytes) return false;
  return (before.st_ctim.tv_sec == after.st_ctim.tv_sec &&
          before.st_ctim.tv_nsec == after.st_ctim.tv_nsec) ||
         (!for_write && before.st_nlink != after.st_nlink);
}

// Reads the whole file behind `fd` into *text and its stat into *st. The
// file must not change while it is read. The text is sized once from the
// stat: more bytes than that mean the file changed (`for_write`: see
// UnchangedWhileRead).
int ReadAll(int fd, std::string* text, struct stat* st, bool for_write) {
  struct stat before;
  if (fstat(fd, &before) != 0) return -errno;
  if (!S_ISREG(before.st_mode)) return -EINVAL;
  text->clear();
  text->resize(static_cast<size_t>(before.st_size));
  size_t got = 0;
  char probe[1];
  for (;;) {
    const bool full = got == text->size();
    const ssize_t r = vorn_support::RetryOnEintr([&] {
      return read(fd, full ? probe : &(*text)[got], full ? sizeof probe : text->size() - got);
    });
    if (r < 0) return -errno;
    if (r == 0) break;
    if (full) return -EAGAIN;  // it grew while it was read
    got += static_cast<size_t>(r);
  }
  text->resize(got);
  struct stat after;
  if (fstat(fd, &after) != 0) return -errno;
  if (!UnchangedWhileRead(before, after, for_write) || got != static_cast<size_t>(after.st_size)) {
    return -EAGAIN;
  }
  *st = after;
  return 0;
}

// Compares the bytes behind `fd` with `text` block by block. 0 when they are
// equal and the file did not change meanwhile (*st gets its stat), 1 when
// they differ, -EAGAIN when the file changed while it was read.
int SameBytes(int fd, std::string_view text, struct stat* st, bool for_write) {
  struct stat before;
  if (fstat(fd, &before) != 0) return -errno;
  constexpr size_t kBlock = 64 * 1024;
  std::unique_ptr<char[]> block(new char[kBlock]);
  size_t got = 0;
  for (;;) {
    const ssize_t r = vorn_support::RetryOnEintr([&] { return read(fd, block.get(), kBlock); });
    if (r < 0) return -errno;
    if (r == 0) break;
    if (static_cast<size_t>(r) > text.size() - got ||
        memcmp(block.get(), text.data() + got, static_cast<size_t>(r)) != 0) {
      return 1;
    }
    got += static_cast<size_t>(r);
  }
  struct stat after;
  if (fstat(fd, &after) != 0) return -errno;
  if (!UnchangedWhileRead(before, after, for_write) || got != static_cast<size_t>(after.st_size)) {
    return -EAGAIN;
  }
  if (got != text.size()) return 1;
  *st = after;
  return 0;
}

// Reads the file at `path` into `file`; *started gets the moment before it
// was opened.
int ReadVersion(const char* path, ParsedFile* file, struct timespec* started) {
  int rc = -EAGAIN;
  for (int attempt = 0; attempt < kReadAttempts && rc == -EAGAIN; ++attempt) {
    clock_gettime(CLOCK_REALTIME, started);
    // O_NONBLOCK: a FIFO in the file's place must not block the reader; it
    // is refused as not a regular file.
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return -errno;
    rc = ReadAll(fd.get(), &file->text, &file->st, false);
  }
  return rc;
}

// The cached version of `path`, or nullptr.
Entry Cached(const char* path) {
  std::shared_lock<std::shared_mutex> lock(g_mu);
  auto it = g_cache->find(path);
  return it == g_cache->end() ? Entry{} : it->second;
}

// Makes `entry` the cached version of `path`. Versions it replaces or
// evicts are released after the lock.
void Install(const char* path, Entry entry) {
  Entry old;
  std::unique_lock<std::shared_mutex> lock(g_mu);
  auto it = g_cache->find(path);
  if (it == g_cache->end()) {
    if (g_cache->size() >= kMaxPaths) {
      old = std::move(g_cache->begin()->second);
      g_cache->erase(g_cache->begin());
    }
    g_cache->emplace(path, std::move(entry));
  } else {
    old = std::move(it->second);
    it->second = std::move(entry);
  }
}

// Drops the cached version of `path` when it is still `file`.
void Drop(const char* path, const std::shared_ptr<const ParsedFile>& file) {
  Entry old;
  std::unique_lock<std::shared_mutex> lock(g_mu);
  auto it = g_cache->find(path);
  if (it != g_cache->end() && it->second.file == file) {
    old = std::move(it->second);
    g_cache->erase(it);
  }
}

}  // namespace

bool SameVersion(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

long ParseCount() { return g_parses.load(); }

void CacheWritten(const char* path, std::shared_ptr<const ParsedFile> file) {
  try {
    Install(path, Entry{std::move(file), false});
  } catch (const std::bad_alloc&) {
    // Not cached: the next read reads the file.
  }
}

void SetCacheTrustedForTest(bool trusted) { g_trusted_for_test.store(trusted); }

void SetKeyBlindForTest(bool blind) { g_key_blind_for_test.store(blind); }

int ReadCurrent(const char* path, std::shared_ptr<const ParsedFile>* out) {
  try {
    auto file = std::make_shared<ParsedFile>();
    struct timespec started;
    int rc = ReadVersion(path, file.get(), &started);
    if (rc != 0) return rc;
    Entry entry = Cached(path);
    if (entry.file != nullptr && SameVersion(entry.file->st, file->st) &&
        entry.file->text == file->text) {
      file.reset();  // the same bytes: the cached parse stands
    } else {
      file->Parse();
      g_parses.fetch_add(1, std::memory_order_relaxed);
      entry.file = std::move(file);
    }
    entry.settled = Settled(entry.file->st, started);
    *out = entry.file;
    try {
      Install(path, std::move(entry));
    } catch (const std::bad_alloc&) {
      // Not cached: the next read reads the file again.
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
}

int ReadForWrite(const char* path, CurrentBytes* out) {
  out->cached.reset();
  out->buffer.clear();
  out->text = std::string_view();
  try {
    int rc = -EAGAIN;
    for (int attempt = 0; attempt < kReadAttempts && rc == -EAGAIN; ++attempt) {
      struct timespec started;
      clock_gettime(CLOCK_REALTIME, &started);
      UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
      if (!fd) return -errno;
      struct stat st;
      if (fstat(fd.get(), &st) != 0) return -errno;
      if (!S_ISREG(st.st_mode)) return -EINVAL;
      Entry entry = Cached(path);
      if (entry.file != nullptr &&
          (SameVersion(entry.file->st, st) || g_key_blind_for_test.load())) {
        rc = SameBytes(fd.get(), entry.file->text, &st, true);
        if (rc == 0) {
          // The cached version is the file: its text serves, and the
          // confirmation counts as for a read.
          entry.settled = Settled(st, started);
          out->cached = entry.file;
          out->text = entry.file->text;
          out->st = st;
          try {
            Install(path, std::move(entry));
          } catch (const std::bad_alloc&) {
            // Not recorded: the version stays unsettled in the cache.
          }
          return 0;
        }
        if (rc < 0) continue;  // -EAGAIN tries again, other errors end the loop
        if (lseek(fd.get(), 0, SEEK_SET) != 0) return -errno;
      }
      // The cached version is not the file's: it is let go before the file
      // is read, so that a write never holds two versions at once.
      if (entry.file != nullptr) {
        Drop(path, entry.file);
        entry.file.reset();
      }
      rc = ReadAll(fd.get(), &out->buffer, &out->st, true);
    }
    if (rc != 0) {
      out->buffer.clear();
      return rc;
    }
    out->text = out->buffer;
    return 0;
  } catch (const std::bad_alloc&) {
    out->buffer.clear();
    return -ENOMEM;
  }
}

namespace {

// Confirms `entry`, cached for `path` while unsettled and matching its stat,
// by comparing the file's bytes with it block by block, without reading a
// copy: 0 with *out set when they are the same (recorded as a confirmation,
// as ReadCurrent records one), or non-zero when the file must be read.
int ConfirmUnsettled(const char* path, Entry entry, std::shared_ptr<const ParsedFile>* out) {
  struct timespec started;
  clock_gettime(CLOCK_REALTIME, &started);
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return -errno;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !SameVersion(entry.file->st, st)) {
    return 1;
  }
  if (SameBytes(fd.get(), entry.file->text, &st, false) != 0) return 1;
  entry.settled = Settled(st, started);
  *out = entry.file;
  try {
    Install(path, std::move(entry));
  } catch (const std::bad_alloc&) {
    // Not recorded: the version stays unsettled in the cache.
  }
  return 0;
}

}  // namespace

int LoadFile(const char* path, std::shared_ptr<const ParsedFile>* out) {
  try {
    struct stat st;
    if (stat(path, &st) != 0) return -errno;
    Entry unsettled;
    {
      std::shared_lock<std::shared_mutex> lock(g_mu);
      auto it = g_cache->find(path);
      if (it != g_cache->end() && ((it->second.settled && (SameVersion(it->second.file->st, st) ||
                                                           g_key_blind_for_test.load())) ||
                                   g_trusted_for_test.load())) {
        *out = it->second.file;
        return 0;
      }
      if (it != g_cache->end() && !it->second.settled && SameVersion(it->second.file->st, st)) {
        unsettled = it->second;
      }
    }
    if (unsettled.file != nullptr && ConfirmUnsettled(path, std::move(unsettled), out) == 0) {
      return 0;
    }
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
  return ReadCurrent(path, out);
}

}  // namespace vlibc

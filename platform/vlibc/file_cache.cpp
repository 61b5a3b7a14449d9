// The parsed-file cache.

#include "platform/vlibc/file_cache.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <utility>

namespace vlibc {
namespace {

constexpr size_t kMaxPaths = 32;
constexpr int kReadAttempts = 5;

bool SameVersion(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// An owned descriptor, closed on destruction.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A cached version and the descriptor it was read through, which keeps its
// inode (and so its inode number) alive while the version is cached.
struct Entry {
  std::shared_ptr<const ParsedFile> file;
  Fd fd;
};

std::atomic<long> g_parses{0};
std::atomic<bool> g_trusted_for_test{false};
std::shared_mutex g_mu;
// path -> latest version read. Never destroyed: readers may run at exit.
auto* g_cache = new std::map<std::string, Entry>();

// Reads the whole file behind `fd` into file->text and its stat into
// file->st. The file must not change while it is read.
int ReadAll(int fd, ParsedFile* file) {
  struct stat before;
  if (fstat(fd, &before) != 0) return -errno;
  if (!S_ISREG(before.st_mode)) return -EINVAL;
  std::string& text = file->text;
  text.clear();
  text.resize(static_cast<size_t>(before.st_size));
  size_t got = 0;
  for (;;) {
    if (got == text.size()) text.resize(text.size() + 4096);
    ssize_t r = read(fd, &text[got], text.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  text.resize(got);
  struct stat after;
  if (fstat(fd, &after) != 0) return -errno;
  if (!SameVersion(before, after) || got != static_cast<size_t>(after.st_size)) return -EAGAIN;
  file->st = after;
  return 0;
}

// Opens, reads and parses the file at `path`; *fd gets the descriptor it
// was read through.
int ReadAndParse(const char* path, std::shared_ptr<ParsedFile>* out, Fd* fd) {
  int rc = -EAGAIN;
  for (int attempt = 0; attempt < kReadAttempts && rc == -EAGAIN; ++attempt) {
    // O_NONBLOCK: a FIFO in the file's place must not block the reader; it
    // is refused below as not a regular file.
    Fd opened(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (opened.get() < 0) return -errno;
    auto file = std::make_shared<ParsedFile>();
    rc = ReadAll(opened.get(), file.get());
    if (rc == 0) {
      file->Parse();
      g_parses.fetch_add(1);
      *out = std::move(file);
      *fd = std::move(opened);
    }
  }
  return rc;
}

// Makes `file`, read through `fd`, the cached version of `path`. The
// descriptors of the versions it replaces or evicts are closed after the
// lock is released.
void Install(const char* path, std::shared_ptr<const ParsedFile> file, Fd fd) {
  Entry old;
  Entry evicted;
  std::unique_lock<std::shared_mutex> lock(g_mu);
  auto it = g_cache->find(path);
  if (it == g_cache->end()) {
    if (g_cache->size() >= kMaxPaths) {
      evicted = std::move(g_cache->begin()->second);
      g_cache->erase(g_cache->begin());
    }
    g_cache->emplace(path, Entry{std::move(file), std::move(fd)});
  } else {
    old = std::move(it->second);
    it->second = Entry{std::move(file), std::move(fd)};
  }
}

}  // namespace

long ParseCount() { return g_parses.load(); }

void SetCacheTrustedForTest(bool trusted) { g_trusted_for_test.store(trusted); }

int ReadCurrent(const char* path, std::shared_ptr<const ParsedFile>* out) {
  try {
    std::shared_ptr<ParsedFile> file;
    Fd fd;
    int rc = ReadAndParse(path, &file, &fd);
    if (rc != 0) return rc;
    *out = file;
    try {
      Install(path, std::move(file), std::move(fd));
    } catch (const std::bad_alloc&) {
      // Not cached: the next read reads the file again.
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
}

int LoadFile(const char* path, std::shared_ptr<const ParsedFile>* out) {
  try {
    struct stat st;
    if (stat(path, &st) != 0) return -errno;
    {
      std::shared_lock<std::shared_mutex> lock(g_mu);
      auto it = g_cache->find(path);
      if (it != g_cache->end() &&
          (SameVersion(it->second.file->st, st) || g_trusted_for_test.load())) {
        *out = it->second.file;
        return 0;
      }
    }
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
  return ReadCurrent(path, out);
}

}  // namespace vlibc

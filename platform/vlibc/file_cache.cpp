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

namespace vlibc {
namespace {

constexpr size_t kMaxPaths = 32;
constexpr int kReadAttempts = 5;

bool SameVersion(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::atomic<long> g_parses{0};
std::shared_mutex g_mu;
// path -> latest version read. Never destroyed: readers may run at exit.
auto* g_cache = new std::map<std::string, std::shared_ptr<const ParsedFile>>();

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

int ReadAndParse(const char* path, std::shared_ptr<ParsedFile>* out) {
  int rc = -EAGAIN;
  for (int attempt = 0; attempt < kReadAttempts && rc == -EAGAIN; ++attempt) {
    // O_NONBLOCK: a FIFO in the file's place must not block the reader; it
    // is refused below as not a regular file.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -errno;
    auto file = std::make_shared<ParsedFile>();
    rc = ReadAll(fd, file.get());
    close(fd);
    if (rc == 0) {
      file->Parse();
      g_parses.fetch_add(1);
      *out = std::move(file);
    }
  }
  return rc;
}

}  // namespace

long ParseCount() { return g_parses.load(); }

int LoadFile(const char* path, std::shared_ptr<const ParsedFile>* out) {
  try {
    struct stat st;
    if (stat(path, &st) != 0) return -errno;
    {
      std::shared_lock<std::shared_mutex> lock(g_mu);
      auto it = g_cache->find(path);
      if (it != g_cache->end() && SameVersion(it->second->st, st)) {
        *out = it->second;
        return 0;
      }
    }
    std::shared_ptr<ParsedFile> file;
    int rc = ReadAndParse(path, &file);
    if (rc != 0) return rc;
    {
      std::unique_lock<std::shared_mutex> lock(g_mu);
      auto it = g_cache->find(path);
      if (it == g_cache->end()) {
        if (g_cache->size() >= kMaxPaths) g_cache->erase(g_cache->begin());
        g_cache->emplace(path, file);
      } else {
        it->second = file;
      }
    }
    *out = std::move(file);
    return 0;
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
}

}  // namespace vlibc

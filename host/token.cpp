// Token file handling and constant-time token checks.
#include "host/token.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace webapi_host {

namespace {

constexpr size_t kTokenBytes = 32;  // 256 bits

std::string ErrnoText(int err) { return strerror(err); }

bool IsTokenChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool RandomBytes(unsigned char* buf, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = getrandom(buf + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// 0 with the file created and *token set; EEXIST when the file appeared
// meanwhile; another errno on failure (the file is removed again).
int CreateTokenFile(const std::string& path, std::string* token) {
  unsigned char raw[kTokenBytes];
  if (!RandomBytes(raw, sizeof raw)) return errno != 0 ? errno : EIO;
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * kTokenBytes);
  for (unsigned char b : raw) {
    hex += kHex[b >> 4];
    hex += kHex[b & 0xf];
  }
  memset(raw, 0, sizeof raw);

  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int err = 0;
  if (fchmod(fd, 0600) != 0 || !WriteAll(fd, hex + "\n") || fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    unlink(path.c_str());
    return err;
  }
  *token = std::move(hex);
  return 0;
}

// 0 with *token set; ENOENT when there is no file; another errno, or -1
// with *error set, when the file is unusable.
int ReadTokenFile(const std::string& path, std::string* token, std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    struct stat link;
    if (err == ENOENT && lstat(path.c_str(), &link) == 0) {
      // A link to nowhere: never create a file at its target.
      *error = "token file " + path + " is a dangling symbolic link";
      return -1;
    }
    return err;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    return err;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    *error = "token file " + path + " is not a regular file";
    return -1;
  }
  if (st.st_size > static_cast<off_t>(kMaxTokenFileBytes)) {
    close(fd);
    *error = "token file " + path + " is too large";
    return -1;
  }
  std::string text(kMaxTokenFileBytes + 1, '\0');
  size_t used = 0;
  while (used < text.size()) {
    ssize_t n = read(fd, &text[used], text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return err;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  close(fd);
  if (used > kMaxTokenFileBytes) {
    *error = "token file " + path + " is too large";
    return -1;
  }
  text.resize(used);
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsSpace(text[begin])) ++begin;
  while (end > begin && IsSpace(text[end - 1])) --end;
  if (begin == end) {
    *error = "token file " + path + " holds no token";
    return -1;
  }
  for (size_t i = begin; i < end; ++i) {
    if (!IsTokenChar(static_cast<unsigned char>(text[i]))) {
      *error = "token file " + path + " holds characters a bearer token cannot have";
      return -1;
    }
  }
  *token = text.substr(begin, end - begin);
  return 0;
}

}  // namespace

bool LoadOrCreateToken(const std::string& path, std::string* token, bool* created,
                       std::string* error) {
  if (path.empty()) {
    *error = "no token file given";
    return false;
  }
  // Two tries: a file that another process creates between our read and
  // our create is read on the second round.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string message;
    int rc = ReadTokenFile(path, token, &message);
    if (rc == 0) {
      *created = false;
      return true;
    }
    if (rc != ENOENT) {
      *error = rc == -1 ? message : "cannot read token file " + path + ": " + ErrnoText(rc);
      return false;
    }
    rc = CreateTokenFile(path, token);
    if (rc == 0) {
      *created = true;
      return true;
    }
    if (rc != EEXIST) {
      *error = "cannot create token file " + path + ": " + ErrnoText(rc);
      return false;
    }
  }
  *error = "token file " + path + " keeps changing";
  return false;
}

bool TokensEqual(const std::string& expected, const std::string& given) {
  // Walk the whole expected token whatever `given` holds; differences are
  // OR-ed together so no early exit reveals where they are.
  volatile unsigned char diff = expected.size() == given.size() ? 0 : 1;
  for (size_t i = 0; i < expected.size(); ++i) {
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff = diff | (static_cast<unsigned char>(expected[i]) ^ g);
  }
  return diff == 0 && !expected.empty();
}

Credential CheckBearer(bool present, const std::string& header, const std::string& expected) {
  if (!present) return Credential::kMissing;
  static const char kScheme[] = "Bearer";
  const size_t scheme_len = sizeof kScheme - 1;
  if (header.size() <= scheme_len || strncasecmp(header.c_str(), kScheme, scheme_len) != 0 ||
      header[scheme_len] != ' ') {
    return Credential::kMalformed;
  }
  size_t start = scheme_len;
  while (start < header.size() && header[start] == ' ') ++start;
  std::string given = header.substr(start);
  if (given.empty()) return Credential::kMalformed;
  for (char c : given) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return Credential::kMalformed;
  }
  return TokensEqual(expected, given) ? Credential::kValid : Credential::kWrong;
}

}  // namespace webapi_host

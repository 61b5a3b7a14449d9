// Token file handling and constant-time token checks.
#include "host/token.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/unique_fd.h"

namespace webapi_host {

namespace {

using vorn_support::UniqueFd;

// Gets the server's bearer token from a private file, making the file on first use, and judges
// Authorization values against it. LoadOrCreateToken checks the directory, then tries to read, and
// creates only when the read says ENOENT. The helpers return 0 or an errno value, and
// ReadTokenFile also returns -1 when it has written its own message. CheckBearer needs just the
// loaded token and touches no file.
constexpr size_t kTokenBytes = 32;  // 256 bits

std::string ErrnoText(int err) { return strerror(err); }

// The characters a bearer token may have. CheckBearer refuses others as malformed, while TokenOf,
// which takes hex digits only, uses this to pick its message.
bool IsTokenChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
}

bool IsHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string Octal(mode_t mode) {
  char buf[16];
  // The mask drops the file type bits, so a regular file of mode 0640 prints as "0640".
  snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

bool RandomBytes(unsigned char* buf, size_t size) {
  size_t done = 0;
  while (done < size) {
    // May return fewer bytes than asked for, so the loop goes on from `done` until the buffer is
    // full.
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
    // A short write is not an error; the next round sends the rest.
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// The directory that holds `path`: others must not be able to replace the
// file. Returns "" when it is sound, else the refusal.
std::string CheckDirectory(const std::string& path) {
  size_t slash = path.rfind('/');
  // "token" gives ".", "/token" gives "/", and "/etc/app/token" gives "/etc/app".
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return "";  // reported by the open or create
  // Root is accepted as owner besides the server's own user.
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    return "the directory " + dir + " of token file " + path +
           " belongs to another user; keep the token file in a directory of the server's "
           "user or root";
  }
  // Whoever can write the directory can rename or replace the file whatever the file's own mode;
  // 0775 is refused, 0755 passes.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "the directory " + dir + " of token file " + path +
           " can be written by group or others (mode " + Octal(st.st_mode) +
           "); use a directory only its owner can write (chmod go-w " + dir + ")";
  }
  return "";
}

// 0 with the file created and *token set; EEXIST when the file appeared
// meanwhile; another errno on failure (the file is removed again).
int CreateTokenFile(const std::string& path, std::string* token) {
  unsigned char raw[kTokenBytes];
  // EIO stands in when errno is 0, since returning 0 would tell the caller that a token was made.
  if (!RandomBytes(raw, sizeof raw)) return errno != 0 ? errno : EIO;
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * kTokenBytes);
  for (unsigned char b : raw) {
    // High half first: byte 0xa7 becomes "a7", so 32 bytes give 64 digits.
    hex += kHex[b >> 4];
    hex += kHex[b & 0xf];
  }
  memset(raw, 0, sizeof raw);

  // O_EXCL makes the create fail with EEXIST if the name is taken, so a token written by another
  // process is never overwritten.
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return errno;
  int err = 0;
  // The umask can take bits from the mode given to open; fchmod sets exactly 0600. The fsync comes
  // before success is reported, so that a token in use is also on disk.
  if (fchmod(fd.get(), 0600) != 0 || !WriteAll(fd.get(), hex + "\n") || fsync(fd.get()) != 0) {
    // Saved at once, because closing and unlinking may change errno.
    err = errno;
  }
  int closed = fd.Close();
  if (err == 0) err = closed;
  if (err != 0) {
    // A partly written file would be read, and refused, at the next start.
    unlink(path.c_str());
    return err;
  }
  *token = std::move(hex);
  return 0;
}

// The refusal of an opened token file's kind, owner and mode, or "".
std::string CheckFile(const std::string& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "token file " + path + " is not a regular file";
  if (st.st_uid != geteuid()) {
    return "token file " + path + " belongs to uid " + std::to_string(st.st_uid) +
           ", not to the server's user (uid " + std::to_string(geteuid()) +
           "); chown it to that user";
  }
  // Any bit for group or others refuses the file: 0640 & 077 is 040, 0600 & 077 is 0.
  if ((st.st_mode & 077) != 0) {
    return "token file " + path + " can be read or written by group or others (mode " +
           Octal(st.st_mode) + "); make it private: chmod 600 " + path;
  }
  if (st.st_size > static_cast<off_t>(kMaxTokenFileBytes)) {
    return "token file " + path + " is too large";
  }
  return "";
}

// The token of a file's text, or "" with *error set.
std::string TokenOf(const std::string& path, const std::string& text, std::string* error) {
  // Trims both ends only, which takes off the newline that CreateTokenFile writes. A space inside
  // the token stays and is refused below.
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsSpace(text[begin])) ++begin;
  while (end > begin && IsSpace(text[end - 1])) --end;
  if (begin == end) {
    *error = "token file " + path + " holds no token";
    return "";
  }
  size_t hex = 0;
  for (size_t i = begin; i < end; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!IsHex(c)) {
      *error = "token file " + path +
               (IsTokenChar(c) ? " holds a token that is not hex digits"
                               : " holds characters a bearer token cannot have");
      break;
    }
    ++hex;
  }
  // The caller passes *error empty; text already in it would count as a failure here.
  if (error->empty() && hex < kMinTokenHexDigits) {
    *error = "token file " + path + " holds a token of " + std::to_string(hex) + " hex digits";
  }
  if (!error->empty()) {
    *error += "; it must hold one token of at least " + std::to_string(kMinTokenHexDigits) +
              " hex digits (remove the file and the server creates one)";
    return "";
  }
  return text.substr(begin, end - begin);
}

// 0 with *token set; ENOENT when there is no file; another errno, or -1
// with *error set, when the file is unusable.
int ReadTokenFile(const std::string& path, std::string* token, std::string* error) {
  struct stat link;
  // This test serves the clearer message; O_NOFOLLOW in the open below is what refuses a link,
  // also one put there in between.
  if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    *error = "token file " + path +
             " is a symbolic link; name the file itself (a link is never followed)";
    return -1;
  }
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; CheckFile then refuses it as
  // not a regular file.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) {
    if (errno != ELOOP) return errno;
    *error = "token file " + path + " is a symbolic link; name the file itself";
    return -1;
  }
  struct stat st;
  // Asks the open descriptor, not the path, so the file checked is the file read.
  if (fstat(fd.get(), &st) != 0) return errno;
  *error = CheckFile(path, st);
  if (!error->empty()) return -1;
  // One byte over the limit, so a file that grew after fstat shows up as too large instead of
  // being cut short.
  std::string text(kMaxTokenFileBytes + 1, '\0');
  size_t used = 0;
  while (used < text.size()) {
    ssize_t n = read(fd.get(), &text[used], text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (used > kMaxTokenFileBytes) {
    *error = "token file " + path + " is too large";
    return -1;
  }
  text.resize(used);
  *token = TokenOf(path, text, error);
  return token->empty() ? -1 : 0;
}

}  // namespace

bool LoadOrCreateToken(const std::string& path, std::string* token, bool* created,
                       std::string* error) {
  if (path.empty()) {
    *error = "no token file given";
    return false;
  }
  std::string dir_fault = CheckDirectory(path);
  if (!dir_fault.empty()) {
    *error = dir_fault;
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
    // ENOENT alone leads to a create; an unreadable or refused file is reported and left as it is.
    if (rc != ENOENT) {
      *error = rc == -1 ? message : "cannot read token file " + path + ": " + ErrnoText(rc);
      return false;
    }
    rc = CreateTokenFile(path, token);
    if (rc == 0) {
      *created = true;
      return true;
    }
    // EEXIST goes round again to read the other process's file; a second one ends in the error
    // below.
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
    // Past the end of `given` a zero is compared, so the loop length depends on `expected` alone;
    // the size difference is already in `diff`.
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff = diff | (static_cast<unsigned char>(expected[i]) ^ g);
  }
  // Two empty strings would compare equal, so an empty expected token is refused outright.
  return diff == 0 && !expected.empty();
}

Credential CheckBearer(bool present, const std::string& header, const std::string& expected) {
  if (!present) return Credential::kMissing;
  static const char kScheme[] = "Bearer";
  const size_t scheme_len = sizeof kScheme - 1;
  // The size test comes first so that header[6] exists. The scheme matches in any case: "bearer
  // abc" passes, "Bearer" and "Bearerabc" do not.
  if (header.size() <= scheme_len || strncasecmp(header.c_str(), kScheme, scheme_len) != 0 ||
      header[scheme_len] != ' ') {
    return Credential::kMalformed;
  }
  size_t start = scheme_len;
  while (start < header.size() && header[start] == ' ') ++start;
  std::string given = header.substr(start);
  if (given.empty()) return Credential::kMalformed;
  // Spaces before the token were skipped, but one after it makes the header malformed.
  for (char c : given) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return Credential::kMalformed;
  }
  return TokensEqual(expected, given) ? Credential::kValid : Credential::kWrong;
}

}  // namespace webapi_host

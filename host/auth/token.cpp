// Token file handling and constant-time token checks.
#include "host/auth/token.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/fd_io.h"
#include "support/unique_fd.h"

namespace webapi_host {

namespace {

using vorn_support::UniqueFd;

// Loads the server's bearer token from a private file, creating the file when there is none, and
// checks request headers against it. LoadOrCreateToken first checks the directory, then tries to
// read; ReadTokenFile opens the file, checks its owner, mode and size, and has TokenOf extract the
// hex digits. A missing file leads to CreateTokenFile. CheckBearerAccess works on strings alone:
// it parses the header and compares its token through TokensEqual.
constexpr size_t kTokenBytes = 32;  // 256 bits

std::string ErrnoText(int err) { return strerror(err); }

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
  snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

bool RandomBytes(unsigned char* buf, size_t size) {
  size_t done = 0;
  // getrandom may hand over fewer bytes than asked for, so the loop goes on until the buffer is
  // full.
  while (done < size) {
    const ssize_t n =
        vorn_support::RetryOnEintr([&] { return getrandom(buf + done, size - done, 0); });
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// 0 with the file created and *token set, else an errno (the file is
// removed again).
int CreateTokenFileErrno(const std::string& path, std::string* token) {
  unsigned char raw[kTokenBytes];
  if (!RandomBytes(raw, sizeof raw)) return errno != 0 ? errno : EIO;
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * kTokenBytes);
  // Each byte gives two digits, high half first: 0xa7 becomes "a7", and 32 bytes make 64 digits.
  for (unsigned char b : raw) {
    hex += kHex[b >> 4];
    hex += kHex[b & 0xf];
  }
  memset(raw, 0, sizeof raw);

  // O_EXCL makes the open fail with EEXIST when the path exists, so an existing token is never
  // overwritten; LoadOrCreateToken takes that error as a sign to read again.
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return errno;
  const std::string line = hex + "\n";
  // The umask can take bits away from the mode given to open; this sets exactly 0600.
  int err = fchmod(fd.get(), 0600) != 0 ? errno : 0;
  if (err == 0) err = vorn_support::WriteAll(fd.get(), line.data(), line.size());
  if (err == 0 && fsync(fd.get()) != 0) err = errno;
  // Closed even after an earlier failure, whose error is kept; a failed close counts when all
  // before it went well.
  int closed = fd.Close();
  if (err == 0) err = closed;
  // The file was created by this call, so it is removed rather than left half-written for a later
  // read.
  if (err != 0) {
    unlink(path.c_str());
    return err;
  }
  *token = std::move(hex);
  return 0;
}

// The directory that holds `path`: others must not be able to replace the
// file. False with the refusal when it is not sound.
bool CheckDirectory(const std::string& path, std::string* error) {
  size_t slash = path.rfind('/');
  // "token" gives ".", "/token" gives "/" and "/srv/a/token" gives "/srv/a".
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return true;  // reported by the open or create
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    *error = "the directory " + dir + " of token file " + path +
             " belongs to another user; keep the token file in a directory of the server's "
             "user or root";
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *error = "the directory " + dir + " of token file " + path +
             " can be written by group or others (mode " + Octal(st.st_mode) +
             "); use a directory only its owner can write (chmod go-w " + dir + ")";
    return false;
  }
  return true;
}

// True with the file created and *token set. False with *exists when the
// file appeared meanwhile, else with *error (the file is removed again).
bool CreateTokenFile(const std::string& path, std::string* token, bool* exists,
                     std::string* error) {
  *exists = false;
  const int err = CreateTokenFileErrno(path, token);
  if (err == 0) return true;
  *exists = err == EEXIST;
  *error = "cannot create token file " + path + ": " + ErrnoText(err);
  return false;
}

// An opened token file's kind, owner and mode: false with the refusal.
bool CheckFile(const std::string& path, const struct stat& st, std::string* error) {
  // Unlike the directory, the file may not belong to root unless the server runs as root. Any
  // group or other bit refuses it: 0640 & 077 is 040.
  if (!S_ISREG(st.st_mode)) {
    *error = "token file " + path + " is not a regular file";
  } else if (st.st_uid != geteuid()) {
    *error = "token file " + path + " belongs to uid " + std::to_string(st.st_uid) +
             ", not to the server's user (uid " + std::to_string(geteuid()) +
             "); chown it to that user";
  } else if ((st.st_mode & 077) != 0) {
    *error = "token file " + path + " can be read or written by group or others (mode " +
             Octal(st.st_mode) + "); make it private: chmod 600 " + path;
  } else if (st.st_size > static_cast<off_t>(kMaxTokenFileBytes)) {
    *error = "token file " + path + " is too large";
  } else {
    return true;
  }
  return false;
}

// The token of a file's text: false with *error when it holds none.
bool TokenOf(const std::string& path, const std::string& text, std::string* token,
             std::string* error) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsSpace(text[begin])) ++begin;
  while (end > begin && IsSpace(text[end - 1])) --end;
  if (begin == end) {
    *error = "token file " + path + " holds no token";
    return false;
  }
  std::string fault;
  size_t hex = 0;
  // Stops at the first character that is not a hex digit. A space inside the token ends here as
  // well, since the trimming above covers just the two ends.
  for (size_t i = begin; i < end; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!IsHex(c)) {
      fault = "token file " + path +
              (IsTokenChar(c) ? " holds a token that is not hex digits"
                              : " holds characters a bearer token cannot have");
      break;
    }
    ++hex;
  }
  if (fault.empty() && hex < kMinTokenHexDigits) {
    fault = "token file " + path + " holds a token of " + std::to_string(hex) + " hex digits";
  }
  if (!fault.empty()) {
    *error = fault + "; it must hold one token of at least " + std::to_string(kMinTokenHexDigits) +
             " hex digits (remove the file and the server creates one)";
    return false;
  }
  *token = text.substr(begin, end - begin);
  return true;
}

// True with *token set. False with *missing when there is no file, else
// with *error: the file is unusable.
bool ReadTokenFile(const std::string& path, std::string* token, bool* missing, std::string* error) {
  *missing = false;
  struct stat link;
  // This test gives a clear message; O_NOFOLLOW below still refuses a link put there in between.
  if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    *error = "token file " + path +
             " is a symbolic link; name the file itself (a link is never followed)";
    return false;
  }
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one; CheckFile then refuses both kinds.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) {
    *missing = errno == ENOENT;
    *error = errno == ELOOP ? "token file " + path + " is a symbolic link; name the file itself"
                            : "cannot read token file " + path + ": " + ErrnoText(errno);
    return false;
  }
  struct stat st;
  // Asks the open descriptor, not the path, so the checks hold for the very file that is read.
  if (fstat(fd.get(), &st) != 0) {
    *error = "cannot read token file " + path + ": " + ErrnoText(errno);
    return false;
  }
  if (!CheckFile(path, st, error)) return false;
  // One byte more than the limit, so a file that grew after the size check is noticed instead of
  // cut short.
  std::string text(kMaxTokenFileBytes + 1, '\0');
  const ssize_t used = vorn_support::ReadFull(fd.get(), &text[0], text.size());
  if (used < 0) {
    *error = "cannot read token file " + path + ": " + ErrnoText(errno);
    return false;
  }
  if (static_cast<size_t>(used) > kMaxTokenFileBytes) {
    *error = "token file " + path + " is too large";
    return false;
  }
  text.resize(static_cast<size_t>(used));
  return TokenOf(path, text, token, error);
}

}  // namespace

bool LoadOrCreateToken(const std::string& path, std::string* token, bool* created,
                       std::string* error) {
  if (path.empty()) {
    *error = "no token file given";
    return false;
  }
  if (!CheckDirectory(path, error)) return false;
  // Two tries: a file that another process creates between our read and
  // our create is read on the second round.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool missing = false;
    if (ReadTokenFile(path, token, &missing, error)) {
      *created = false;
      return true;
    }
    // A file that is there but unusable ends the attempt with its error; it is not replaced by a
    // new token.
    if (!missing) return false;
    bool exists = false;
    if (CreateTokenFile(path, token, &exists, error)) {
      *created = true;
      return true;
    }
    if (!exists) return false;
  }
  *error = "token file " + path + " keeps changing";
  return false;
}

bool TokensEqual(const std::string& expected, const std::string& given) {
  // Walk the whole expected token whatever `given` holds; differences are
  // OR-ed together so no early exit reveals where they are.
  volatile unsigned char diff = expected.size() == given.size() ? 0 : 1;
  // A short given is padded with zeros. A longer one that starts with the expected token still
  // fails, because diff began at 1 for the unequal sizes.
  for (size_t i = 0; i < expected.size(); ++i) {
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff = diff | (static_cast<unsigned char>(expected[i]) ^ g);
  }
  // Two empty strings leave diff at 0, so an empty expected token is refused here and matches
  // nothing.
  return diff == 0 && !expected.empty();
}

Credential CheckBearerAccess(bool present, const std::string& header, const std::string& full,
                             const std::string* read_only, Access* access) {
  *access = Access::kNone;
  if (!present) return Credential::kMissing;
  static const char kScheme[] = "Bearer";
  const size_t scheme_len = sizeof kScheme - 1;
  // The scheme matches in any letter case and needs a space after it: "bearer abc" passes,
  // "Bearer" and "Bearerabc" are malformed.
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
  // Both comparisons run before either result is used, so a match with the full token does not
  // skip the second one. When both tokens are the same text, full access wins below.
  const bool is_full = TokensEqual(full, given);
  const bool is_read = read_only != nullptr && TokensEqual(*read_only, given);
  if (!is_full && !is_read) return Credential::kWrong;
  *access = is_full ? Access::kFull : Access::kReadOnly;
  return Credential::kValid;
}

Credential CheckBearer(bool present, const std::string& header, const std::string& expected) {
  // Required by the callee and dropped: with no read-only token, kValid can only mean the full
  // one.
  Access access;
  return CheckBearerAccess(present, header, expected, nullptr, &access);
}

const char* AccessName(Access access) {
  switch (access) {
    case Access::kFull:
      return "full";
    case Access::kReadOnly:
      return "read-only";
    case Access::kNone:
      break;
  }
  return "-";
}

}  // namespace webapi_host

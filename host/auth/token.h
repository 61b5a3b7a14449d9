// The bearer token of the HTTP interface: read from its file, or created
// there when the file does not exist, and checked in constant time.
//
// A created token is 32 random bytes (256 bits) from getrandom, written as
// 64 lower-case hex digits and a newline to a file opened with O_CREAT |
// O_EXCL and mode 0600 (then fchmod 0600, whatever the umask), so no other
// user can ever read it and no existing file or symbolic link is followed
// or overwritten. A token file that is read is trusted only when it can be:
// a regular file (a symbolic link is refused, never followed), owned by the
// server's user, not readable or writable by group or others, of at most
// kMaxTokenFileBytes (server_limits.h), holding one token of at least kMinTokenHexDigits hex
// digits (128 bits; surrounding white space ignored). The directory that
// holds it (or will hold a created one) must belong to the server's user
// or root and not be writable by group or others. Every refusal says what
// is wrong and how to mend it. There is no built-in or default token.
// Nothing here writes the token anywhere else.
//
// Thread-safety: LoadOrCreateToken is meant for start-up; the checks may
// run on any thread.
#ifndef VORN_HOST_TOKEN_H_
#define VORN_HOST_TOKEN_H_

#include <stddef.h>

#include <string>

#include "host/core/server_limits.h"

namespace webapi_host {

// Reads the token of the file at `path` into *token, creating the file with
// a fresh token when it does not exist (*created tells which). On failure
// returns false with a one-line message in *error that never holds the
// token.
bool LoadOrCreateToken(const std::string& path, std::string* token, bool* created,
                       std::string* error);

// True when `given` equals `expected`. The time taken depends on the
// length of `expected` only, not on where the two first differ.
bool TokensEqual(const std::string& expected, const std::string& given);

// The outcome of checking an Authorization header value.
enum class Credential { kValid, kMissing, kMalformed, kWrong };

// Checks `header` (the Authorization value; `present` false when the
// request has none) against `expected`: it must be "Bearer" (any case), one
// or more spaces, and the token.
Credential CheckBearer(bool present, const std::string& header, const std::string& expected);

// What a valid credential may do: the full token everything, the
// read-only token (--read-token-file) only what reads.
enum class Access { kNone, kReadOnly, kFull };

// CheckBearer against both tokens (`read_only` nullptr or empty when there
// is none); *access tells which one matched (kNone unless kValid). Both
// are compared whatever the first comparison gave, so the time taken does
// not tell which token the given one is closer to.
Credential CheckBearerAccess(bool present, const std::string& header, const std::string& full,
                             const std::string* read_only, Access* access);

// "full", "read-only" or "-": for access lines, audit lines and /access.
const char* AccessName(Access access);

}  // namespace webapi_host

#endif  // VORN_HOST_TOKEN_H_

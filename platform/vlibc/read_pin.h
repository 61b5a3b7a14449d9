// Read pins: an enumeration pins the version of the file that it listed, so
// that the section reads that follow it on the same thread read that version
// without a stat per call.
//
// VLIBCFileEnumSection(path, &list) stores in the list record's reserved
// words a pointer to a small ref-counted pin {path, version, alive} and makes
// it the calling thread's current pin. VLIBCFileGetSection on that thread
// reads from the pinned version while the pin is alive and its path equals
// the read's path byte for byte; otherwise it takes the normal, stat-checked
// path through the cache. A pin ends (is no longer read from) when its list
// is freed (by any thread) or enumerated into again, when its thread makes
// any section-file write or another enumeration; a pinned version is never
// read outside its enumeration's lifetime. The list and the thread each hold
// a reference; the version is released with the last of them (a list freed
// on another thread leaves the version to be released by the enumerating
// thread's next section-file call, or its exit).
//
// Thread-safety: a pin may be ended from any thread; the current pin is per
// thread.
#ifndef VORN_PLATFORM_VLIBC_READ_PIN_H_
#define VORN_PLATFORM_VLIBC_READ_PIN_H_

#include <memory>

#include "platform/vlibc.h"
#include "platform/vlibc/section_format.h"

namespace vlibc {

// Pins `file`, the version of `path` just enumerated into `list`, to the
// list and makes it the calling thread's current pin. The list must hold no
// pin (EndListPin first). Without memory for the pin nothing is pinned:
// reads then take the normal path, which is correct, only slower.
void PinToList(VLIBC_SZLIST* list, const char* path, std::shared_ptr<const ParsedFile> file);

// Ends the pin that `list` holds, if any, and clears the list's reserved
// words. Any thread.
void EndListPin(VLIBC_SZLIST* list);

// Ends the calling thread's current pin, if any.
void EndThreadPin();

// The version pinned for the calling thread when its current pin is alive
// and was made for exactly `path`; nullptr otherwise. Makes no system call.
// The version stays valid until this thread's next pin-changing call.
// *cursor (when the version is returned) is the thread's position in it:
// the index of the section after the one it read last, where a scan in
// file order finds the next one.
const ParsedFile* PinnedVersion(const char* path, size_t** cursor);

}  // namespace vlibc

#endif  // VORN_PLATFORM_VLIBC_READ_PIN_H_

// Giving freed memory back to the system after a large answer, so that a
// server that answered a burst of large calls shrinks again once they are
// gone instead of keeping its peak.
//
// With mimalloc (linked or preloaded) this collects the calling thread's
// heap at once (mi_collect), which returns its free pages; with glibc's
// malloc it trims the heap (malloc_trim). Each thread's allocator keeps its
// own free memory, so the thread that freed the answer calls it.
//
// Thread-safety: any thread; it works on the caller's own heap.
#ifndef VORN_HOST_FREE_MEMORY_H_
#define VORN_HOST_FREE_MEMORY_H_

#include <stddef.h>

namespace webapi_host {

// Answers of at least this many bytes give their memory back when freed.
constexpr size_t kLargeAnswerBytes = 1 << 20;

void GiveBackFreeMemory();

}  // namespace webapi_host

#endif  // VORN_HOST_FREE_MEMORY_H_

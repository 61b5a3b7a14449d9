// Giving freed memory back to the system once large answers are gone, so
// that a server that answered a burst of large calls shrinks again instead
// of keeping its peak.
//
// With mimalloc (linked or preloaded) GiveBackFreeMemory collects the
// calling thread's heap with an immediate decommit (mi_collect, with the
// decommit delay at 0 meanwhile), which returns its free pages; each
// thread's heap keeps its own free memory, so every thread of the pool has
// to do it: SweepThreads. With glibc's malloc it trims the heap
// (malloc_trim), which covers every arena: one thread does it, never two at
// once (concurrent trims crash under a sanitizer's allocator). Under a
// sanitizer (AddressSanitizer, ThreadSanitizer...) malloc is the
// sanitizer's, and glibc's trim is never called.
// It is done when the server goes quiet, not after every answer: measured
// at 10,000 clients with 8 connections, giving memory back after every
// large answer cost a third of the requests per second (every next answer
// faulted its pages in again), and mimalloc's own delayed decommit left
// 150 MiB of 180 resident 10 s after the load.
//
// Thread-safety: any thread; mimalloc's collection works on the caller's
// own heap, glibc's trim is done by one caller at a time (the others skip).
#ifndef VORN_HOST_CORE_FREE_MEMORY_H_
#define VORN_HOST_CORE_FREE_MEMORY_H_

#include <stddef.h>

#include <functional>

namespace webapi_host {

// Answers of at least this many bytes give their memory back once the
// server is quiet: kGiveBackQuietMs after the last of them.
constexpr size_t kLargeAnswerBytes = 1 << 20;
constexpr long kGiveBackQuietMs = 500;

void GiveBackFreeMemory();

// With mimalloc, runs GiveBackFreeMemory on each of `threads` threads at
// once: `post` hands each of `threads` tasks to the thread pool, and each
// task waits (kSweepWaitMs at most) until all have started, so that no
// thread runs two while another runs none. Otherwise one task does it
// (glibc's trim covers every arena). For a pool gone quiet after large
// answers. Returns the number of tasks posted.
size_t SweepThreads(size_t threads, const std::function<void(std::function<void()>)>& post);
constexpr long kSweepWaitMs = 50;

}  // namespace webapi_host

#endif  // VORN_HOST_CORE_FREE_MEMORY_H_

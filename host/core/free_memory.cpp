// The allocator is found at run time, so the host needs no build of its
// own per allocator and a preloaded one is used as well as a linked one.
#include "host/core/free_memory.h"

#include <dlfcn.h>
#include <malloc.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

// A sanitizer's allocator replaces malloc; glibc's trim must not run
// under it. Known at compile time for this file, and at run time for a
// process whose other parts were built with one.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VORN_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define VORN_SANITIZER_ALLOCATOR 1
#endif
#endif

#if __has_include(<mimalloc.h>)
#include <mimalloc.h>
#define VORN_HAVE_MIMALLOC_H 1
#endif

namespace webapi_host {

namespace {

template <typename Fn>
Fn Find(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
}

using CollectFn = void (*)(bool force);

CollectFn Collector() {
  static const CollectFn collect = Find<CollectFn>("mi_collect");
  return collect;
}

bool SanitizerAllocator() {
#ifdef VORN_SANITIZER_ALLOCATOR
  return true;
#else
  // Every sanitizer runtime that replaces malloc defines it.
  static const bool found = Find<void*>("__sanitizer_get_current_allocated_bytes") != nullptr;
  return found;
#endif
}

// glibc's trim, by one thread at a time: a second caller skips, since the
// running trim covers every arena.
void TrimOnce() {
  if (SanitizerAllocator()) return;
  static std::mutex trimming;
  std::unique_lock<std::mutex> lock(trimming, std::try_to_lock);
  if (lock.owns_lock()) malloc_trim(0);
}

}  // namespace

void GiveBackFreeMemory() {
  CollectFn collect = Collector();
  if (collect == nullptr) return TrimOnce();
#ifdef VORN_HAVE_MIMALLOC_H
  using OptionGetFn = long (*)(mi_option_t option);
  using OptionSetFn = void (*)(mi_option_t option, long value);
  static const auto option_get = Find<OptionGetFn>("mi_option_get");
  static const auto option_set = Find<OptionSetFn>("mi_option_set");
  if (option_get != nullptr && option_set != nullptr) {
    // mimalloc decommits a freed span only after a delay, and only when its
    // thread allocates again: 0 while this thread collects. The delay put
    // back is the one from before the first call, since the threads of a
    // sweep do this at the same time.
    static const long delay = option_get(mi_option_decommit_delay);
    option_set(mi_option_decommit_delay, 0);
    collect(true);
    option_set(mi_option_decommit_delay, delay);
    return;
  }
#endif
  collect(true);
}

size_t SweepThreads(size_t threads, const std::function<void(std::function<void()>)>& post) {
  if (Collector() == nullptr) {
    if (SanitizerAllocator()) return 0;
    post(GiveBackFreeMemory);
    return 1;
  }
  struct Meeting {
    std::mutex mu;
    std::condition_variable cv;
    size_t arrived = 0;
  };
  auto meeting = std::make_shared<Meeting>();
  for (size_t i = 0; i < threads; ++i) {
    post([meeting, threads] {
      {
        std::unique_lock<std::mutex> lock(meeting->mu);
        ++meeting->arrived;
        meeting->cv.notify_all();
        meeting->cv.wait_for(lock, std::chrono::milliseconds(kSweepWaitMs),
                             [&] { return meeting->arrived >= threads; });
      }
      GiveBackFreeMemory();
    });
  }
  return threads;
}

}  // namespace webapi_host

// The allocator is found at run time, so the host needs no build of its
// own per allocator and a preloaded one is used as well as a linked one.
#include "host/server/free_memory.h"

#include <dlfcn.h>
#include <malloc.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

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

}  // namespace

void GiveBackFreeMemory() {
  CollectFn collect = Collector();
  if (collect == nullptr) {
    malloc_trim(0);
    return;
  }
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

void SweepThreads(size_t threads, const std::function<void(std::function<void()>)>& post) {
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
}

}  // namespace webapi_host

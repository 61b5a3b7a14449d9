// The allocator is found at run time, so the host needs no build of its
// own per allocator and a preloaded one is used as well as a linked one.
#include "host/free_memory.h"

#include <dlfcn.h>
#include <malloc.h>

namespace webapi_host {

namespace {

using CollectFn = void (*)(bool force);

CollectFn Collector() {
  static const CollectFn collect = reinterpret_cast<CollectFn>(dlsym(RTLD_DEFAULT, "mi_collect"));
  return collect;
}

}  // namespace

void GiveBackFreeMemory() {
  if (CollectFn collect = Collector()) {
    collect(true);
  } else {
    malloc_trim(0);
  }
}

}  // namespace webapi_host

// Internal side of the test hooks: the check every fault-injectable entry
// point makes, and the live-resource bookkeeping.
//
// Until a process first calls one of the fault functions of vlibc_debug.h,
// the check is one relaxed load of a flag that stays false: no counting, no
// shared cache line written. The live counters are exact from the start
// (a free must match its allocation) and cost one relaxed atomic add per
// allocation or release of a handle.
//
// Thread-safety: lock-free; safe from any thread.
#ifndef VORN_PLATFORM_VLIBC_DEBUG_INTERNAL_H_
#define VORN_PLATFORM_VLIBC_DEBUG_INTERNAL_H_

#include <atomic>

#include "platform/vlibc_debug.h"

namespace vlibc {

// True once the process has used a fault function (arm, reset or query).
extern std::atomic<bool> g_faults_in_use;
extern std::atomic<long> g_live[VLIBC_RES_COUNT];

// Counts one call of `op` and tells whether an armed fault makes it fail.
bool FaultFiresCounted(VLIBC_FAULT_OP op);

inline bool FaultFires(VLIBC_FAULT_OP op) {
  if (__builtin_expect(!g_faults_in_use.load(std::memory_order_relaxed), 1)) return false;
  return FaultFiresCounted(op);
}

// Adds `delta` to the live count of `resource` (a constant in every caller).
inline void LiveAdd(VLIBC_RESOURCE resource, long delta) {
  g_live[resource].fetch_add(delta, std::memory_order_relaxed);
}

}  // namespace vlibc

#endif  // VORN_PLATFORM_VLIBC_DEBUG_INTERNAL_H_

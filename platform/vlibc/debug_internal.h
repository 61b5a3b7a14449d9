// Internal side of the test hooks: the check every fault-injectable entry
// point makes, and the live-resource bookkeeping.
//
// Thread-safety: lock-free; safe from any thread.
#ifndef VORN_PLATFORM_VLIBC_DEBUG_INTERNAL_H_
#define VORN_PLATFORM_VLIBC_DEBUG_INTERNAL_H_

#include "platform/vlibc_debug.h"

namespace vlibc {

// Counts one call of `op` and tells whether an armed fault makes it fail.
bool FaultFires(VLIBC_FAULT_OP op);

// Adds `delta` to the live count of `resource`.
void LiveAdd(VLIBC_RESOURCE resource, long delta);

}  // namespace vlibc

#endif  // VORN_PLATFORM_VLIBC_DEBUG_INTERNAL_H_

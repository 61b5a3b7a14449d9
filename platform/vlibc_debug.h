// Test hooks of the core utility library stand-in: fault injection and
// counters of live resources. Inert unless a test arms them.
//
// A test arms one operation so that its Nth call from now fails the way a
// real failure would (an allocation returns NULL, a file operation a
// negative result), once or from then on. Counters of calls and of live
// handles let a test assert that nothing leaked and that a lock is free.
//
// Unarmed, the hooks cost nothing measurable: a process that never calls a
// fault function pays one load of a flag per library call. Calls are
// counted from the first call of a fault function (arm, reset or query; the
// test harness resets before every test), so "since the last reset" counts
// every call in a process that resets first. Live counters count from the
// library's load.
//
// Thread-safety: all functions are safe to call from any thread; the
// counters are atomic.
#ifndef VORN_PLATFORM_VLIBC_DEBUG_H_
#define VORN_PLATFORM_VLIBC_DEBUG_H_

#ifdef __cplusplus
extern "C" {
#endif

typedef enum VLIBC_FAULT_OP {
  VLIBC_FAULT_HASH_ALLOC = 0,  // VLIBCSzHashAlloc returns NULL
  VLIBC_FAULT_LIST_ALLOC,      // VLIBCSzListAlloc returns NULL
  VLIBC_FAULT_HASH_SET,        // VLIBCSzHashSetValue fails
  VLIBC_FAULT_ENUM_SECTION,    // VLIBCFileEnumSection fails
  VLIBC_FAULT_GET_SECTION,     // VLIBCFileGetSection fails
  VLIBC_FAULT_SET_VALUE,       // VLIBCFileSetSectionValue fails
  VLIBC_FAULT_ADD_SECTION,     // VLIBCFileAddSection fails
  VLIBC_FAULT_MODIFY_SECTION,  // VLIBCIFileModifySection fails
  VLIBC_FAULT_SEM_OPEN,        // VLIBCSemOpen fails
  VLIBC_FAULT_STR_GET,         // VLIBCStrGet returns NULL
  VLIBC_FAULT_GROUP_COMMIT,    // a write group's commit that has something to
                               // write fails before writing (-EIO)
  VLIBC_FAULT_OP_COUNT
} VLIBC_FAULT_OP;

// Makes the `nth` call (1 = the next one) of `op` from now fail; with
// `persistent` non-zero every call from the nth on fails. nth <= 0 disarms.
void VLIBCFaultArm(VLIBC_FAULT_OP op, long nth, int persistent);
// Disarms every operation and zeroes the call counters.
void VLIBCFaultReset(void);
// Calls of `op` since the last reset, failed ones included.
long VLIBCFaultCalls(VLIBC_FAULT_OP op);
// Calls of `op` that an armed fault made fail since the last reset.
long VLIBCFaultFired(VLIBC_FAULT_OP op);

typedef enum VLIBC_RESOURCE {
  VLIBC_RES_HASH = 0,  // hashes allocated and not freed
  VLIBC_RES_LIST,      // lists allocated and not freed
  VLIBC_RES_STRING,    // strings from VLIBCStrGet not given back
  VLIBC_RES_SEM_OPEN,  // semaphore handles opened and not closed
  VLIBC_RES_SEM_HELD,  // semaphore locks taken and not released
  VLIBC_RES_COUNT
} VLIBC_RESOURCE;

// Live resources of this process, counted since the library was loaded.
long VLIBCDebugLive(VLIBC_RESOURCE resource);

#ifdef __cplusplus
}
#endif

#endif  // VORN_PLATFORM_VLIBC_DEBUG_H_

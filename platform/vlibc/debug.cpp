// Fault injection and live-resource counters.
//
// An armed fault is stored as the absolute call number at which it fires
// (0 = disarmed), so arming is relative to the calls made so far. Calls are
// counted only once the process uses a fault function (g_faults_in_use).

#include <atomic>

#include "platform/vlibc/debug_internal.h"

namespace vlibc {

std::atomic<bool> g_faults_in_use{false};
std::atomic<long> g_live[VLIBC_RES_COUNT];

namespace {

struct FaultState {
  std::atomic<long> calls{0};
  std::atomic<long> fired{0};
  std::atomic<long> target{0};  // call number that fails first; 0: disarmed
  std::atomic<bool> persistent{false};
};

FaultState g_faults[VLIBC_FAULT_OP_COUNT];

bool ValidOp(VLIBC_FAULT_OP op) { return op >= 0 && op < VLIBC_FAULT_OP_COUNT; }

void StartCounting() {
  if (!g_faults_in_use.load(std::memory_order_relaxed)) g_faults_in_use.store(true);
}

}  // namespace

bool FaultFiresCounted(VLIBC_FAULT_OP op) {
  if (!ValidOp(op)) return false;
  FaultState& f = g_faults[op];
  long n = f.calls.fetch_add(1) + 1;
  long target = f.target.load();
  if (target <= 0) return false;
  bool fire = n == target || (n > target && f.persistent.load());
  if (fire) f.fired.fetch_add(1);
  return fire;
}

}  // namespace vlibc

using vlibc::g_faults;
using vlibc::ValidOp;

extern "C" {

void VLIBCFaultArm(VLIBC_FAULT_OP op, long nth, int persistent) {
  vlibc::StartCounting();
  if (!ValidOp(op)) return;
  vlibc::FaultState& f = g_faults[op];
  if (nth <= 0) {
    f.target.store(0);
    f.persistent.store(false);
    return;
  }
  f.persistent.store(persistent != 0);
  f.target.store(f.calls.load() + nth);
}

void VLIBCFaultReset(void) {
  vlibc::StartCounting();
  for (vlibc::FaultState& f : g_faults) {
    f.target.store(0);
    f.persistent.store(false);
    f.calls.store(0);
    f.fired.store(0);
  }
}

long VLIBCFaultCalls(VLIBC_FAULT_OP op) {
  vlibc::StartCounting();
  return ValidOp(op) ? g_faults[op].calls.load() : 0;
}

long VLIBCFaultFired(VLIBC_FAULT_OP op) {
  vlibc::StartCounting();
  return ValidOp(op) ? g_faults[op].fired.load() : 0;
}

long VLIBCDebugLive(VLIBC_RESOURCE resource) {
  return resource >= 0 && resource < VLIBC_RES_COUNT ? vlibc::g_live[resource].load() : 0;
}

}  // extern "C"

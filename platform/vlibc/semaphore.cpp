// The system-wide semaphore: one SysV semaphore per key, a binary lock.
//
// Creation: the process whose semget(IPC_CREAT | IPC_EXCL) succeeds raises
// the value from 0 to 1 with semop, which also sets sem_otime; any other
// opener waits until the semaphore is initialised, so nobody uses it before
// then, even when two processes open it first at once. A semaphore counts
// as initialised once some semop has been made on it (sem_otime non-zero)
// or its value is above zero, so one that another program created and set
// with SETVAL is used at once. A creator that dies between the two steps
// leaves a semaphore at 0 that nobody has operated on; openers then give up
// after kInitWaitMs with -ETIMEDOUT rather than guess. The semaphore is
// created with mode 0600: only its owner (root, like the registry's
// writers) may use it.
//
// Locking takes the value from 1 to 0 with SEM_UNDO, so the kernel releases
// the lock of a holder that dies; both lock and unlock retry on EINTR. A
// lock succeeds only when the semop that takes the value succeeded: a
// semaphore removed before or while the caller waits fails the lock with
// -EIDRM, and nothing counts as held.
//
// Handles are slots of a table of this process: a handle records the
// semaphore id and how many locks were taken through it, so an unlock
// without a lock is refused instead of raising the value above 1. Closing
// a handle gives the slot back; a lock still held through it is released
// too, so a forgotten unlock cannot block every other writer, but it stays
// counted as held (VLIBC_RES_SEM_HELD) to show the caller's fault.
//
// A timed lock waits with semtimedop, at most the process's lock bound, so
// that a lock never released by its holder (a stopped process, a writer of
// another program gone astray) cannot hang a writer forever. Unlock and
// close first commit a write group that the calling thread still has open
// (write_group.h), so that no group's writes stay behind its lock.

#include <errno.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/vlibc.h"
#include "platform/vlibc/debug_internal.h"
#include "platform/vlibc/write_group.h"
#include "support/fd_io.h"

namespace {

constexpr int kMode = 0600;
constexpr long kInitWaitMs = 2000;
constexpr long kDefaultLockBoundMs = 10000;

std::atomic<long> g_lock_bound_ms{kDefaultLockBoundMs};

union semun {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

struct Slot {
  bool used = false;
  int semid = -1;
  int held = 0;
};

std::mutex g_mu;
// Handle h is (*g_slots)[h - 1]. Never destroyed: handles may be used at exit.
auto* g_slots = new std::vector<Slot>();

void SleepMs(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  vorn_support::RetryOnEintr([&ts] { return nanosleep(&ts, &ts); });
}

int SemOp(int semid, short delta, short flags) {
  struct sembuf op = {0, delta, flags};
  const int rc = vorn_support::RetryOnEintr([&op, semid] { return semop(semid, &op, 1); });
  return rc == 0 ? 0 : -errno;
}

long long NowNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Takes the value from 1 to 0, waiting at most `bound_ms` in all (an
// interrupted wait goes on with what is left). 0, -EAGAIN when the bound
// passed, or another negative errno.
int SemTakeWithin(int semid, long bound_ms) {
  const long long deadline = NowNs() + static_cast<long long>(bound_ms) * 1000000LL;
  struct sembuf op = {0, -1, SEM_UNDO};
  for (;;) {
    const long long left = deadline - NowNs();
    if (left <= 0) op.sem_flg |= IPC_NOWAIT;
    struct timespec ts = {static_cast<time_t>(left > 0 ? left / 1000000000LL : 0),
                          static_cast<long>(left > 0 ? left % 1000000000LL : 0)};
    if (semtimedop(semid, &op, 1, left > 0 ? &ts : nullptr) == 0) return 0;
    if (errno == EINTR) continue;
    return -errno;
  }
}

// Waits until the creator of `semid` has initialised it. 0, -EIDRM when it
// was removed meanwhile, or another negative errno.
int AwaitInit(int semid) {
  for (long waited = 0; waited <= kInitWaitMs; ++waited) {
    struct semid_ds ds;
    union semun arg;
    arg.buf = &ds;
    if (semctl(semid, 0, IPC_STAT, arg) != 0) return errno == EINVAL ? -EIDRM : -errno;
    if (ds.sem_otime != 0) return 0;
    int value = semctl(semid, 0, GETVAL);
    if (value < 0) return errno == EINVAL ? -EIDRM : -errno;
    if (value > 0) return 0;
    SleepMs(1);
  }
  return -ETIMEDOUT;
}

int OpenOrCreate(int key) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    int semid = semget(key, 1, IPC_CREAT | IPC_EXCL | kMode);
    if (semid >= 0) {
      int rc = SemOp(semid, 1, 0);
      if (rc == 0) return semid;
      semctl(semid, 0, IPC_RMID);
      return rc;
    }
    if (errno != EEXIST) return -errno;
    semid = semget(key, 1, 0);
    if (semid < 0) {
      if (errno == ENOENT) continue;  // removed since: create it anew
      return -errno;
    }
    int rc = AwaitInit(semid);
    if (rc == 0) return semid;
    if (rc != -EIDRM) return rc;
  }
  return -EAGAIN;
}

// The slot of an open `handle`, or null for one that is out of range or
// closed. Called with g_mu held.
Slot* OpenSlot(int handle) {
  if (handle < 1 || static_cast<size_t>(handle) > g_slots->size()) return nullptr;
  Slot* slot = &(*g_slots)[static_cast<size_t>(handle) - 1];
  return slot->used ? slot : nullptr;
}

// The semaphore id of `handle`, or -EBADF.
int SemIdOf(int handle) {
  std::lock_guard<std::mutex> lock(g_mu);
  const Slot* slot = OpenSlot(handle);
  return slot != nullptr ? slot->semid : -EBADF;
}

}  // namespace

extern "C" {

int VLIBCSemOpen(int key) {
  if (vlibc::FaultFires(VLIBC_FAULT_SEM_OPEN)) return -EIO;
  int semid = OpenOrCreate(key);
  if (semid < 0) return semid;
  std::lock_guard<std::mutex> lock(g_mu);
  size_t i = 0;
  while (i < g_slots->size() && (*g_slots)[i].used) ++i;
  try {
    if (i == g_slots->size()) g_slots->emplace_back();
  } catch (...) {
    return -ENOMEM;
  }
  (*g_slots)[i] = Slot{true, semid, 0};
  vlibc::LiveAdd(VLIBC_RES_SEM_OPEN, 1);
  return static_cast<int>(i + 1);
}

namespace {

// Records a lock just taken through `handle`; `rc` is the take's result.
int Taken(int handle, int rc) {
  // EINVAL: the id no longer names a semaphore (removed before the call).
  if (rc == -EINVAL) return -EIDRM;
  if (rc != 0) return rc;
  std::lock_guard<std::mutex> lock(g_mu);
  ++(*g_slots)[static_cast<size_t>(handle) - 1].held;
  vlibc::LiveAdd(VLIBC_RES_SEM_HELD, 1);
  vlibc::NoteThreadLocks(1);
  return 0;
}

}  // namespace

int VLIBCSemLock(int handle) {
  int semid = SemIdOf(handle);
  if (semid < 0) return semid;
  return Taken(handle, SemOp(semid, -1, SEM_UNDO));
}

int VLIBCSemTimedLock(int handle) {
  int semid = SemIdOf(handle);
  if (semid < 0) return semid;
  int rc = SemTakeWithin(semid, g_lock_bound_ms.load());
  if (rc == -EAGAIN) rc = -ETIMEDOUT;
  return Taken(handle, rc);
}

void VLIBCSemSetLockBound(long ms) { g_lock_bound_ms.store(ms < 0 ? 0 : ms); }

long VLIBCSemLockBound(void) { return g_lock_bound_ms.load(); }

int VLIBCSemUnlock(int handle) {
  int semid;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    Slot* slot = OpenSlot(handle);
    if (slot == nullptr) return -EBADF;
    if (slot->held == 0) return -EPERM;
  }
  const int commit = vlibc::CommitThreadGroup();
  {
    std::lock_guard<std::mutex> lock(g_mu);
    Slot* slot = OpenSlot(handle);
    if (slot == nullptr) return -EBADF;
    if (slot->held == 0) return -EPERM;
    --slot->held;
    semid = slot->semid;
  }
  int rc = SemOp(semid, 1, SEM_UNDO);
  if (rc != 0) {
    std::lock_guard<std::mutex> lock(g_mu);
    ++(*g_slots)[static_cast<size_t>(handle) - 1].held;
    return rc;
  }
  vlibc::LiveAdd(VLIBC_RES_SEM_HELD, -1);
  vlibc::NoteThreadLocks(-1);
  return commit;
}

int VLIBCSemClose(int handle) {
  int semid;
  int held;
  bool holds = false;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    Slot* slot = OpenSlot(handle);
    holds = slot != nullptr && slot->held > 0;
  }
  // Committed before the lock goes; its result cannot be told apart from
  // the forgotten unlock's -EBUSY.
  if (holds) (void)vlibc::CommitThreadGroup();
  {
    std::lock_guard<std::mutex> lock(g_mu);
    Slot* slot = OpenSlot(handle);
    if (slot == nullptr) return -EBADF;
    semid = slot->semid;
    held = slot->held;
    *slot = Slot{};
  }
  vlibc::LiveAdd(VLIBC_RES_SEM_OPEN, -1);
  for (int i = 0; i < held; ++i) SemOp(semid, 1, SEM_UNDO);
  vlibc::NoteThreadLocks(-held);
  return held == 0 ? 0 : -EBUSY;
}

}  // extern "C"

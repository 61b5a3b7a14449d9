// The system semaphore across processes: exclusion, release when a holder
// dies, race-free creation, semaphores made by other programs, removal
// while waiting, EINTR, and the handle bookkeeping.

#include <errno.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <vector>

#include "harness/harness.h"
#include "platform/vlibc.h"
#include "platform/vlibc_debug.h"
#include "testkit/child.h"

namespace {

using vorn_test::Child;
using vorn_test::ChildPipe;
using vorn_test::ExitedBySignal;
using vorn_test::RunInChild;

constexpr int kKey = 0x7e570002;
constexpr int kWaitMs = 10000;

union semun {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

int SemId() { return semget(kKey, 0, 0); }
int SemValue() { return semctl(SemId(), 0, GETVAL); }

class SemaphoreTest : public vorn_test::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    Remove();
  }
  void TearDown() override {
    Remove();
    IsolatedTest::TearDown();
  }
  static void Remove() {
    int id = SemId();
    if (id >= 0) semctl(id, 0, IPC_RMID);
  }
};

// True when `n` processes are blocked waiting for the semaphore to rise,
// within `ms`.
bool AwaitWaiters(int n, int ms) {
  for (int waited = 0; waited <= ms; ++waited) {
    if (semctl(SemId(), 0, GETNCNT) == n) return true;
    usleep(1000);
  }
  return false;
}

// A child that opens and locks the semaphore, says 'L' once it holds it and
// then waits to be killed.
std::unique_ptr<Child> StartHolder() {
  return std::make_unique<Child>([](const ChildPipe& pipe) {
    int c = VLIBCSemOpen(kKey);
    if (c < 0 || VLIBCSemLock(c) != 0) return 1;
    if (!pipe.Send('L')) return 2;
    for (;;) pause();
  });
}

TEST_F(SemaphoreTest, OpenLockUnlockClose) {
  int h = VLIBCSemOpen(kKey);
  ASSERT_GE(h, 0);
  EXPECT_EQ(VLIBCDebugLive(VLIBC_RES_SEM_OPEN), 1);
  EXPECT_EQ(SemValue(), 1);
  struct semid_ds ds;
  union semun arg;
  arg.buf = &ds;
  ASSERT_EQ(semctl(SemId(), 0, IPC_STAT, arg), 0);
  EXPECT_EQ(ds.sem_perm.mode & 0777, 0600);

  EXPECT_EQ(VLIBCSemLock(h), 0);
  EXPECT_EQ(SemValue(), 0);
  EXPECT_EQ(VLIBCDebugLive(VLIBC_RES_SEM_HELD), 1);
  EXPECT_EQ(VLIBCSemUnlock(h), 0);
  EXPECT_EQ(SemValue(), 1);
  EXPECT_EQ(VLIBCDebugLive(VLIBC_RES_SEM_HELD), 0);

  // An unlock without a lock would let two holders in later: refused.
  EXPECT_LT(VLIBCSemUnlock(h), 0);
  EXPECT_EQ(SemValue(), 1);

  // A second handle of the same process shares the same semaphore.
  int h2 = VLIBCSemOpen(kKey);
  ASSERT_GE(h2, 0);
  EXPECT_NE(h2, h);
  EXPECT_EQ(VLIBCSemLock(h2), 0);
  EXPECT_EQ(SemValue(), 0);
  EXPECT_EQ(VLIBCSemUnlock(h2), 0);
  EXPECT_EQ(VLIBCSemClose(h2), 0);
  EXPECT_EQ(VLIBCSemClose(h), 0);
  EXPECT_EQ(VLIBCDebugLive(VLIBC_RES_SEM_OPEN), 0);
  EXPECT_LT(VLIBCSemClose(h), 0);
  EXPECT_LT(VLIBCSemLock(h), 0);
  EXPECT_LT(VLIBCSemLock(-1), 0);
  EXPECT_EQ(SemValue(), 1);  // the semaphore outlives its handles
}

TEST_F(SemaphoreTest, ExcludesASecondProcess) {
  int h = VLIBCSemOpen(kKey);
  ASSERT_GE(h, 0);
  ASSERT_EQ(VLIBCSemLock(h), 0);
  Child child([](const ChildPipe& pipe) {
    int c = VLIBCSemOpen(kKey);
    if (c < 0 || VLIBCSemLock(c) != 0) return 1;
    if (!pipe.Send('L')) return 2;
    VLIBCSemUnlock(c);
    VLIBCSemClose(c);
    return 0;
  });
  ASSERT_TRUE(child.started());
  // The child is blocked on the semaphore, not merely slow to get there.
  ASSERT_TRUE(AwaitWaiters(1, kWaitMs)) << "the child never waited for the lock";
  EXPECT_FALSE(child.Receive(0)) << "the child got the lock the parent holds";
  ASSERT_EQ(VLIBCSemUnlock(h), 0);
  EXPECT_TRUE(child.Receive(kWaitMs)) << "the child never got the released lock";
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(VLIBCSemClose(h), 0);
  EXPECT_EQ(SemValue(), 1);
}

TEST_F(SemaphoreTest, AHolderKilledWhileHoldingReleasesIt) {
  std::unique_ptr<Child> holder = StartHolder();
  ASSERT_TRUE(holder->Receive(kWaitMs));
  EXPECT_EQ(SemValue(), 0);
  EXPECT_EQ(holder->Kill(SIGKILL), ExitedBySignal(SIGKILL));
  EXPECT_EQ(SemValue(), 1);
  int h = VLIBCSemOpen(kKey);
  ASSERT_GE(h, 0);
  EXPECT_EQ(VLIBCSemLock(h), 0);
  EXPECT_EQ(VLIBCSemUnlock(h), 0);
  EXPECT_EQ(VLIBCSemClose(h), 0);
}

// A semaphore removed while the caller waits for it (by the process that
// holds it) is not held: the lock fails and counts no hold. So does a lock
// through a handle whose semaphore was removed before.
TEST_F(SemaphoreTest, ALockOnARemovedSemaphoreFails) {
  Child holder([](const ChildPipe& pipe) {
    int c = VLIBCSemOpen(kKey);
    if (c < 0 || VLIBCSemLock(c) != 0) return 1;
    if (!pipe.Send('L')) return 2;
    if (!AwaitWaiters(1, kWaitMs)) return 3;  // the parent waits in the lock
    return semctl(SemId(), 0, IPC_RMID) == 0 ? 0 : 4;
  });
  ASSERT_TRUE(holder.Receive(kWaitMs));
  int h = VLIBCSemOpen(kKey);
  ASSERT_GE(h, 0);
  EXPECT_EQ(VLIBCSemLock(h), -EIDRM);
  EXPECT_EQ(holder.Wait(), 0);
  EXPECT_EQ(VLIBCDebugLive(VLIBC_RES_SEM_HELD), 0) << "a failed lock counted as held";
  EXPECT_EQ(VLIBCSemUnlock(h), -EPERM) << "a failed lock can be unlocked";
  EXPECT_EQ(VLIBCSemLock(h), -EIDRM) << "the removed semaphore was locked later";
  EXPECT_EQ(VLIBCDebugLive(VLIBC_RES_SEM_HELD), 0);
  EXPECT_EQ(VLIBCSemClose(h), 0);
}

// A semaphore that another program created is used as soon as it is
// initialised, whichever way it was: by a semop (as this library does) or
// by setting its value with SETVAL, which leaves sem_otime at zero.
TEST_F(SemaphoreTest, ASemaphoreMadeByAnotherProgramIsUsed) {
  struct Case {
    const char* name;
    int (*create)();
  };
  const Case cases[] = {
      {"created by this library in another process",
       [] {
         int h = VLIBCSemOpen(kKey);
         return h >= 0 && VLIBCSemClose(h) == 0 ? 0 : 1;
       }},
      {"created with semget and set with SETVAL",
       [] {
         int id = semget(kKey, 1, IPC_CREAT | IPC_EXCL | 0600);
         if (id < 0) return 1;
         union semun arg;
         arg.val = 1;
         return semctl(id, 0, SETVAL, arg) == 0 ? 0 : 2;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Remove();
    ASSERT_EQ(RunInChild(c.create), 0);
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int h = VLIBCSemOpen(kKey);
    struct timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    ASSERT_GE(h, 0);
    const long waited_ms =
        (end.tv_sec - start.tv_sec) * 1000 + (end.tv_nsec - start.tv_nsec) / 1000000;
    EXPECT_LT(waited_ms, 1000) << "the open waited for an initialisation that had been made";
    EXPECT_EQ(VLIBCSemLock(h), 0);
    EXPECT_EQ(SemValue(), 0);
    // And it excludes another process.
    Child other([](const ChildPipe& pipe) {
      int c = VLIBCSemOpen(kKey);
      if (c < 0 || VLIBCSemLock(c) != 0) return 1;
      pipe.Send('L');
      VLIBCSemUnlock(c);
      VLIBCSemClose(c);
      return 0;
    });
    ASSERT_TRUE(AwaitWaiters(1, kWaitMs));
    EXPECT_FALSE(other.Receive(0));
    EXPECT_EQ(VLIBCSemUnlock(h), 0);
    EXPECT_TRUE(other.Receive(kWaitMs));
    EXPECT_EQ(other.Wait(), 0);
    EXPECT_EQ(VLIBCSemClose(h), 0);
  }
}

// Processes that open a semaphore nobody has created yet, all at once, get
// one semaphore, initialised once, that excludes them from one another.
TEST_F(SemaphoreTest, ProcessesOpeningItFirstAtOnceShareOneLock) {
  constexpr int kProcs = 6;
  constexpr int kRounds = 10;
  constexpr int kIterations = 200;
  auto* inside = static_cast<std::atomic<int>*>(mmap(nullptr, sizeof(std::atomic<int>) * 2,
                                                     PROT_READ | PROT_WRITE,
                                                     MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(inside, MAP_FAILED);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Remove();
    new (&inside[0]) std::atomic<int>(0);
    new (&inside[1]) std::atomic<int>(0);  // overlaps seen
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < kProcs; ++i) {
      children.push_back(std::make_unique<Child>([&](const ChildPipe&) {
        close(go[1]);
        char b;
        if (read(go[0], &b, 1) != 0) return 3;  // released when the parent closes
        int h = VLIBCSemOpen(kKey);
        if (h < 0) return 1;
        for (int n = 0; n < kIterations; ++n) {
          if (VLIBCSemLock(h) != 0) return 2;
          if (inside[0].fetch_add(1) != 0) inside[1].fetch_add(1);
          inside[0].fetch_sub(1);
          if (VLIBCSemUnlock(h) != 0) return 2;
        }
        VLIBCSemClose(h);
        return 0;
      }));
      ASSERT_TRUE(children.back()->started());
    }
    close(go[0]);
    close(go[1]);
    for (auto& child : children) EXPECT_EQ(child->Wait(), 0);
    EXPECT_EQ(inside[1].load(), 0) << "two processes held the lock at once";
    EXPECT_EQ(SemValue(), 1) << "initialised more than once";
  }
  munmap(inside, sizeof(std::atomic<int>) * 2);
}

// Signals the waiting child took, counted in memory shared with the parent.
std::atomic<int>* g_signals_taken = nullptr;
void OnSignal(int) { g_signals_taken->fetch_add(1); }

TEST_F(SemaphoreTest, LockRetriesWhenInterruptedBySignals) {
  constexpr int kSignals = 20;
  auto* taken =
      static_cast<std::atomic<int>*>(mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                                          MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(taken, MAP_FAILED);
  static_assert(std::atomic<int>::is_always_lock_free, "used in a signal handler");
  new (taken) std::atomic<int>(0);
  int h = VLIBCSemOpen(kKey);
  ASSERT_GE(h, 0);
  ASSERT_EQ(VLIBCSemLock(h), 0);
  Child child([taken](const ChildPipe& pipe) {
    g_signals_taken = taken;
    struct sigaction sa = {};
    sa.sa_handler = OnSignal;  // no SA_RESTART: semop returns EINTR
    sigaction(SIGUSR1, &sa, nullptr);
    int c = VLIBCSemOpen(kKey);
    if (c < 0) return 1;
    return pipe.Send(VLIBCSemLock(c) == 0 ? 'L' : 'E') ? 0 : 2;
  });
  ASSERT_TRUE(child.started());
  // Each signal reaches the child while it is blocked in the semaphore (its
  // handler is installed by then), is taken, and the child waits again.
  for (int i = 0; i < kSignals; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(AwaitWaiters(1, kWaitMs)) << "the child is not waiting for the lock";
    kill(child.pid(), SIGUSR1);
    for (int waited = 0; taken->load() != i + 1 && waited < kWaitMs; ++waited) usleep(1000);
    ASSERT_EQ(taken->load(), i + 1) << "the child did not take the signal";
  }
  EXPECT_TRUE(AwaitWaiters(1, kWaitMs)) << "a signal broke the wait";
  EXPECT_FALSE(child.Receive(0)) << "a signal broke the wait";
  ASSERT_EQ(VLIBCSemUnlock(h), 0);
  char b = 0;
  ASSERT_TRUE(child.Receive(kWaitMs, &b));
  EXPECT_EQ(b, 'L');
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(VLIBCSemClose(h), 0);
  munmap(taken, sizeof(std::atomic<int>));
}

// Run in a child: a hold left behind stays counted, so the leak check of the
// fixture would fail in this process.
TEST_F(SemaphoreTest, ClosingAHeldHandleReleasesTheLockButCountsTheHold) {
  EXPECT_EQ(RunInChild([] {
              int h = VLIBCSemOpen(kKey);
              if (h < 0 || VLIBCSemLock(h) != 0) return 1;
              if (VLIBCSemClose(h) >= 0) return 2;  // reported as a misuse
              if (SemValue() != 1) return 3;        // nobody is blocked by it
              if (VLIBCDebugLive(VLIBC_RES_SEM_HELD) != 1) return 4;
              if (VLIBCDebugLive(VLIBC_RES_SEM_OPEN) != 0) return 5;
              return 0;
            }),
            0);
}

TEST_F(SemaphoreTest, AnUninitialisedSemaphoreIsNotUsed) {
  // What a creator that died before initialising leaves behind (made by
  // another process: this one has made no semop on it).
  ASSERT_EQ(RunInChild([] { return semget(kKey, 1, IPC_CREAT | IPC_EXCL | 0600) >= 0 ? 0 : 1; }),
            0);
  EXPECT_EQ(VLIBCSemOpen(kKey), -ETIMEDOUT);
  EXPECT_EQ(VLIBCDebugLive(VLIBC_RES_SEM_OPEN), 0);
}

}  // namespace

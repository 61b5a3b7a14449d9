// The system semaphore across processes: exclusion, release when a holder
// dies, race-free creation, EINTR, and the handle bookkeeping.

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "harness/harness.h"
#include "platform/vlibc.h"
#include "platform/vlibc_debug.h"

namespace {

constexpr int kKey = 0x7e570002;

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

// True when `fd` becomes readable within `ms`.
bool Readable(int fd, int ms) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

// True when `n` processes are blocked waiting for the semaphore to rise,
// within `ms`.
bool AwaitWaiters(int n, int ms) {
  for (int waited = 0; waited <= ms; ++waited) {
    if (semctl(SemId(), 0, GETNCNT) == n) return true;
    usleep(1000);
  }
  return false;
}

int WaitExit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(SemaphoreTest, OpenLockUnlockClose) {
  int h = VLIBCSemOpen(kKey);
  ASSERT_GE(h, 0);
  EXPECT_EQ(VLIBCDebugLive(VLIBC_RES_SEM_OPEN), 1);
  EXPECT_EQ(SemValue(), 1);
  struct semid_ds ds;
  union {
    int val;
    struct semid_ds* buf;
  } arg;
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
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    int c = VLIBCSemOpen(kKey);
    if (c < 0 || VLIBCSemLock(c) != 0) _exit(1);
    char b = 'L';
    if (write(fds[1], &b, 1) != 1) _exit(2);
    VLIBCSemUnlock(c);
    VLIBCSemClose(c);
    _exit(0);
  }
  close(fds[1]);
  // The child is blocked on the semaphore, not merely slow to get there.
  ASSERT_TRUE(AwaitWaiters(1, 10000)) << "the child never waited for the lock";
  EXPECT_FALSE(Readable(fds[0], 0)) << "the child got the lock the parent holds";
  ASSERT_EQ(VLIBCSemUnlock(h), 0);
  EXPECT_TRUE(Readable(fds[0], 10000)) << "the child never got the released lock";
  EXPECT_EQ(WaitExit(pid), 0);
  close(fds[0]);
  EXPECT_EQ(VLIBCSemClose(h), 0);
  EXPECT_EQ(SemValue(), 1);
}

TEST_F(SemaphoreTest, AHolderKilledWhileHoldingReleasesIt) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    int c = VLIBCSemOpen(kKey);
    if (c < 0 || VLIBCSemLock(c) != 0) _exit(1);
    char b = 'L';
    if (write(fds[1], &b, 1) != 1) _exit(2);
    for (;;) pause();
  }
  close(fds[1]);
  ASSERT_TRUE(Readable(fds[0], 10000));
  close(fds[0]);
  EXPECT_EQ(SemValue(), 0);
  kill(pid, SIGKILL);
  EXPECT_EQ(WaitExit(pid), 128 + SIGKILL);
  EXPECT_EQ(SemValue(), 1);
  int h = VLIBCSemOpen(kKey);
  ASSERT_GE(h, 0);
  EXPECT_EQ(VLIBCSemLock(h), 0);
  EXPECT_EQ(VLIBCSemUnlock(h), 0);
  EXPECT_EQ(VLIBCSemClose(h), 0);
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
    std::vector<pid_t> pids;
    for (int i = 0; i < kProcs; ++i) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(go[1]);
        char b;
        if (read(go[0], &b, 1) != 0) _exit(3);  // released when the parent closes
        int h = VLIBCSemOpen(kKey);
        if (h < 0) _exit(1);
        for (int n = 0; n < kIterations; ++n) {
          if (VLIBCSemLock(h) != 0) _exit(2);
          if (inside[0].fetch_add(1) != 0) inside[1].fetch_add(1);
          inside[0].fetch_sub(1);
          if (VLIBCSemUnlock(h) != 0) _exit(2);
        }
        VLIBCSemClose(h);
        _exit(0);
      }
      pids.push_back(pid);
    }
    close(go[0]);
    close(go[1]);
    for (pid_t pid : pids) EXPECT_EQ(WaitExit(pid), 0);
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
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    g_signals_taken = taken;
    struct sigaction sa = {};
    sa.sa_handler = OnSignal;  // no SA_RESTART: semop returns EINTR
    sigaction(SIGUSR1, &sa, nullptr);
    int c = VLIBCSemOpen(kKey);
    if (c < 0) _exit(1);
    char b = VLIBCSemLock(c) == 0 ? 'L' : 'E';
    if (write(fds[1], &b, 1) != 1) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  // Each signal reaches the child while it is blocked in the semaphore (its
  // handler is installed by then), is taken, and the child waits again.
  for (int i = 0; i < kSignals; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(AwaitWaiters(1, 10000)) << "the child is not waiting for the lock";
    kill(pid, SIGUSR1);
    for (int waited = 0; taken->load() != i + 1 && waited < 10000; ++waited) usleep(1000);
    ASSERT_EQ(taken->load(), i + 1) << "the child did not take the signal";
  }
  EXPECT_TRUE(AwaitWaiters(1, 10000)) << "a signal broke the wait";
  EXPECT_FALSE(Readable(fds[0], 0)) << "a signal broke the wait";
  ASSERT_EQ(VLIBCSemUnlock(h), 0);
  ASSERT_TRUE(Readable(fds[0], 10000));
  char b = 0;
  ASSERT_EQ(read(fds[0], &b, 1), 1);
  EXPECT_EQ(b, 'L');
  EXPECT_EQ(WaitExit(pid), 0);
  close(fds[0]);
  EXPECT_EQ(VLIBCSemClose(h), 0);
  munmap(taken, sizeof(std::atomic<int>));
}

// Run in a child: a hold left behind stays counted, so the leak check of the
// fixture would fail in this process.
TEST_F(SemaphoreTest, ClosingAHeldHandleReleasesTheLockButCountsTheHold) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int h = VLIBCSemOpen(kKey);
    if (h < 0 || VLIBCSemLock(h) != 0) _exit(1);
    if (VLIBCSemClose(h) >= 0) _exit(2);  // reported as a misuse
    if (SemValue() != 1) _exit(3);        // nobody is blocked by it
    if (VLIBCDebugLive(VLIBC_RES_SEM_HELD) != 1) _exit(4);
    if (VLIBCDebugLive(VLIBC_RES_SEM_OPEN) != 0) _exit(5);
    _exit(0);
  }
  EXPECT_EQ(WaitExit(pid), 0);
}

TEST_F(SemaphoreTest, AnUninitialisedSemaphoreIsNotUsed) {
  // What a creator that died before initialising leaves behind.
  ASSERT_GE(semget(kKey, 1, IPC_CREAT | IPC_EXCL | 0600), 0);
  EXPECT_LT(VLIBCSemOpen(kKey), 0);
  EXPECT_EQ(VLIBCDebugLive(VLIBC_RES_SEM_OPEN), 0);
}

}  // namespace

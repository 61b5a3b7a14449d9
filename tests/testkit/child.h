// Running a piece of a test in a child process.
//
// Child forks and runs a function in the child, which then exits with the
// function's result (0-255); the parent can wait for the child's signals
// through a pipe, kill it and collect how it ended. RunInChild is the
// common case: run, wait, and return how it ended. Nothing here uses
// GoogleTest; the child must not report through it either (its failures
// would be lost): it reports through its exit code.
//
// Thread-safety: a Child belongs to the thread that made it; fork only from
// a process whose other threads hold no lock the child needs.
#ifndef VORN_TESTS_TESTKIT_CHILD_H_
#define VORN_TESTS_TESTKIT_CHILD_H_

#include <sys/types.h>

#include <functional>

namespace vorn_test {

// The child's end of the pipe to its parent.
class ChildPipe {
 public:
  explicit ChildPipe(int fd) : fd_(fd) {}
  // Sends one byte to the parent; false when it could not be written.
  bool Send(char byte = 'R') const;

 private:
  int fd_;
};

// How a child ended: its exit code, or 128 + the signal that killed it;
// -1 when it could not be started or collected.
constexpr int ExitedBySignal(int signal) { return 128 + signal; }

class Child {
 public:
  // Forks and runs `body` in the child; the child exits with its result.
  explicit Child(std::function<int(const ChildPipe&)> body);
  // A child still running is killed (SIGKILL) and collected.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Reads one byte the child sent within `ms` milliseconds (0: only what is
  // there already). True and *byte (when given) set, or false.
  bool Receive(int ms, char* byte = nullptr);
  // Waits for the child to end; how it ended (see ExitedBySignal).
  int Wait();
  // Sends `signal` and waits for the end.
  int Kill(int signal);

 private:
  pid_t pid_ = -1;
  int read_fd_ = -1;
  int status_ = -1;  // once collected
};

// Runs `body` in a child and returns how it ended (its result, or
// 128 + signal, or -1).
int RunInChild(const std::function<int()>& body);

}  // namespace vorn_test

#endif  // VORN_TESTS_TESTKIT_CHILD_H_

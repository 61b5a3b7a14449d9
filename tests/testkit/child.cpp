// Running a piece of a test in a child process.

#include "testkit/child.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/fd_io.h"

namespace vorn_test {

bool ChildPipe::Send(char byte) const {
  return vorn_support::RetryOnEintr([&] { return write(fd_, &byte, 1); }) == 1;
}

Child::Child(std::function<int(const ChildPipe&)> body) {
  int fds[2];
  // With O_CLOEXEC, a program exec'd by either process doesn't inherit the pipe. On failure pid_
  // stays -1, so started() is false and Wait returns -1.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return;
  }
  if (pid == 0) {
    close(fds[0]);
    int rc = body(ChildPipe(fds[1]));
    // _exit skips the atexit handlers and stdio buffers copied from the parent, which would
    // otherwise run or flush twice. The mask wraps results: 256 becomes 0 and -1 becomes 255.
    _exit(rc & 0xff);
  }
  // While the parent held its own write end, a child's exit would not show as end of file, and
  // Receive would wait out its timeout.
  close(fds[1]);
  pid_ = pid;
  read_fd_ = fds[0];
}

Child::~Child() {
  if (pid_ > 0 && status_ < 0) Kill(SIGKILL);
  if (read_fd_ >= 0) close(read_fd_);
}

bool Child::Receive(int ms, char* byte) {
  if (read_fd_ < 0) return false;
  struct pollfd p = {read_fd_, POLLIN, 0};
  if (vorn_support::RetryOnEintr([&] { return poll(&p, 1, ms); }) != 1) return false;
  char b;
  if (vorn_support::RetryOnEintr([&] { return read(read_fd_, &b, 1); }) != 1) return false;
  if (byte != nullptr) *byte = b;
  return true;
}

int Child::Wait() {
  if (pid_ <= 0) return -1;
  if (status_ < 0) {
    int status = 0;
    if (vorn_support::RetryOnEintr([&] { return waitpid(pid_, &status, 0); }) != pid_) return -1;
    // A child killed by SIGKILL (9) gives 137. Storing the result matters because waitpid can
    // collect a child only once.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : ExitedBySignal(WTERMSIG(status));
  }
  return status_;
}

int Child::Kill(int signal) {
  if (pid_ <= 0) return -1;
  // A collected pid may already belong to another process, so it gets no signal.
  if (status_ < 0) kill(pid_, signal);
  return Wait();
}

int RunInChild(const std::function<int()>& body) {
  Child child([&body](const ChildPipe&) { return body(); });
  return child.Wait();
}

}  // namespace vorn_test

// round_trip_bench: what one synchronous call between two processes costs
// on this machine with nothing else in it: a call of --call bytes written
// on a unix stream socket, read whole by the other side, answered with
// --answer bytes, read whole: the link's shape without its frames, JSON or
// work. Prints, per round trip, the time and the CPU time (user and
// system) of both sides, for:
//   - two processes, each sleeping in read(2) until the other writes (the
//     link's shape: two sleeps and two wakeups per call);
//   - the same two processes, the caller waiting awake (non-blocking reads
//     in a loop): one sleep and wakeup less, its waiting time burnt;
//   - two threads of one process, sleeping like the first: what is left
//     of the cost without the second process.
// No registry, no semaphore and no network: it needs no privilege.
//   build/bench/round_trip_bench [--calls N] [--call BYTES] [--answer BYTES]
// Pin it to say which CPUs the two sides may use (taskset -c LIST).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "support/fd_io.h"

namespace {

struct Options {
  long calls = 200000;
  size_t call = 160;     // about a list's call frame on the sample
  size_t answer = 1100;  // about its answer frame
};

double CpuSeconds(int who) {
  rusage r{};
  getrusage(who, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Reads exactly n bytes; `awake`: non-blocking reads until they come.
bool ReadAll(int fd, char* data, size_t n, bool awake) {
  if (!awake) return vorn_support::ReadFull(fd, data, n) == static_cast<ssize_t>(n);
  for (size_t got = 0; got < n;) {
    const ssize_t r = recv(fd, data + got, n - got, MSG_DONTWAIT);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
      return false;
    }
  }
  return true;
}

bool WriteAll(int fd, const char* data, size_t n) {
  return vorn_support::WriteAll(fd, data, n) == 0;
}

// The answering side: `calls` calls read and answered on fd.
bool Answer(int fd, const Options& o) {
  std::vector<char> in(o.call), out(o.answer, 'a');
  for (long i = 0; i < o.calls; ++i) {
    if (!ReadAll(fd, in.data(), in.size(), false) || !WriteAll(fd, out.data(), out.size())) {
      return false;
    }
  }
  return true;
}

// The calling side; false on a fault.
bool Ask(int fd, const Options& o, bool awake) {
  std::vector<char> out(o.call, 'c'), in(o.answer);
  for (long i = 0; i < o.calls; ++i) {
    if (!WriteAll(fd, out.data(), out.size()) || !ReadAll(fd, in.data(), in.size(), awake)) {
      return false;
    }
  }
  return true;
}

void Print(const char* what, const Options& o, double seconds, double caller_cpu,
           double callee_cpu) {
  const double n = static_cast<double>(o.calls);
  printf("%-44s %8.2f %9.2f %9.2f %9.2f\n", what, seconds / n * 1e6,
         (caller_cpu + callee_cpu) / n * 1e6, caller_cpu / n * 1e6, callee_cpu / n * 1e6);
}

bool TwoProcesses(const Options& o, bool awake) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  const double children_before = CpuSeconds(RUSAGE_CHILDREN);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(sv[0]);
    _exit(Answer(sv[1], o) ? 0 : 1);
  }
  close(sv[1]);
  const double start = Now();
  const double cpu = ThreadCpuSeconds();
  const bool ok = Ask(sv[0], o, awake);
  const double caller = ThreadCpuSeconds() - cpu;
  const double seconds = Now() - start;
  close(sv[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  Print(awake ? "two processes, the caller waiting awake" : "two processes, both sleeping", o,
        seconds, caller, CpuSeconds(RUSAGE_CHILDREN) - children_before);
  return true;
}

bool TwoThreads(const Options& o) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  double callee = 0;
  bool answered = false;
  std::thread other([&] {
    const double cpu = ThreadCpuSeconds();
    answered = Answer(sv[1], o);
    callee = ThreadCpuSeconds() - cpu;
  });
  const double start = Now();
  const double cpu = ThreadCpuSeconds();
  const bool ok = Ask(sv[0], o, false);
  const double caller = ThreadCpuSeconds() - cpu;
  const double seconds = Now() - start;
  other.join();
  close(sv[0]);
  close(sv[1]);
  if (!ok || !answered) return false;
  Print("two threads of one process, both sleeping", o, seconds, caller, callee);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    const long value = i + 1 < argc ? atol(argv[i + 1]) : 0;
    long* field = name == "--calls" ? &o.calls : nullptr;
    size_t* bytes = name == "--call" ? &o.call : name == "--answer" ? &o.answer : nullptr;
    if (value <= 0 || (field == nullptr && bytes == nullptr)) {
      fprintf(stderr, "usage: round_trip_bench [--calls N] [--call BYTES] [--answer BYTES]\n");
      return 2;
    }
    if (field != nullptr) *field = value;
    if (bytes != nullptr) *bytes = static_cast<size_t>(value);
  }
  printf("one round trip (%zu-byte call, %zu-byte answer), %ld of them, in microseconds:\n", o.call,
         o.answer, o.calls);
  printf("%-44s %8s %9s %9s %9s\n", "", "time", "CPU", "caller", "callee");
  if (!TwoProcesses(o, false) || !TwoProcesses(o, true) || !TwoThreads(o)) {
    fprintf(stderr, "round_trip_bench: a side failed (%s)\n", strerror(errno));
    return 1;
  }
  return 0;
}

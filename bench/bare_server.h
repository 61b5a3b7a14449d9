// What the HTTP benchmark's two bare servers share: their command line
// ("PORT ANSWER_FILE [THREADS ...]", the answer read once at start) and the
// stop signals, taken by one thread with sigwait.
//
// Thread-safety: ParseBareServerArgs and BlockStopSignals run in main
// before any other thread starts.
#ifndef VORN_BENCH_BARE_SERVER_H_
#define VORN_BENCH_BARE_SERVER_H_

#include <pthread.h>
#include <signal.h>
#include <stdio.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

struct BareServerArgs {
  int port = 0;
  std::string answer;  // the bytes of ANSWER_FILE
  size_t threads = 8;
};

// Reads PORT, ANSWER_FILE and THREADS; `usage` is the text after the
// program's name. On a missing argument or an unreadable file prints one
// line to standard error and returns false.
inline bool ParseBareServerArgs(int argc, char** argv, const char* usage, BareServerArgs* args) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s %s\n", argv[0], usage);
    return false;
  }
  args->port = atoi(argv[1]);
  std::ifstream in(argv[2], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) {
    fprintf(stderr, "cannot read %s\n", argv[2]);
    return false;
  }
  args->answer = text.str();
  if (argc > 3) args->threads = strtoul(argv[3], nullptr, 10);
  return true;
}

// Blocks SIGTERM and SIGINT in this thread and every thread started after
// it; returns the set, for the thread that waits for them.
inline sigset_t BlockStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  return stop;
}

#endif  // VORN_BENCH_BARE_SERVER_H_

// The set-up that the benchmarks which load a real host share, once they
// are in their private namespaces: the sample registry in place, and room
// for as many descriptors as the loads open.
//
// Thread-safety: call from main before any thread starts.
#ifndef VORN_BENCH_BENCH_PROCESS_H_
#define VORN_BENCH_BENCH_PROCESS_H_

#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>

#include <string>

#include "testkit/files.h"
#include "testkit/isolation.h"

namespace vorn_bench {

// Writes the sample registry (examples/etc) at the registry's path; false,
// with a message naming `who`, when it cannot.
inline bool InstallSampleRegistry(const char* who) {
  bool sample = false;
  const std::string registry =
      vorn_test::ReadWholeFile(std::string(VORN_EXAMPLES_DIR) + "/etc/vornTEV.info", &sample);
  if (!sample || vorn_test::WriteWholeFile(vorn_test::kRegistryPath, registry) != 0) {
    fprintf(stderr, "%s: cannot install the sample registry\n", who);
    return false;
  }
  return true;
}

// Raises the descriptor limit to its hard limit, and ignores SIGPIPE (a
// client whose server reset it sees an error, not a signal).
inline void PrepareForLoad() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace vorn_bench

#endif  // VORN_BENCH_BENCH_PROCESS_H_

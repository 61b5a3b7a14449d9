// This process's resident set, read from /proc/self/status, for benchmarks
// that report the peak memory of one call: read the set, reset the peak,
// make the call, read the peak.
//
// Thread-safety: any thread; the figures are the whole process's.
#ifndef VORN_TESTS_TESTKIT_RSS_H_
#define VORN_TESTS_TESTKIT_RSS_H_

namespace vorn_test {

// The resident set now (VmRSS), in KiB; -1 when it cannot be read.
long CurrentRssKb();
// Restarts the high-water mark at the current resident set (clear_refs 5).
void ResetPeakRss();
// The high-water mark (VmHWM), in KiB; -1 when it cannot be read.
long PeakRssKb();

}  // namespace vorn_test

#endif  // VORN_TESTS_TESTKIT_RSS_H_

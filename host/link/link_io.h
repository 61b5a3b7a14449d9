// The link's I/O on a unix stream socket, each step bound by a deadline:
// reading a frame (header, then its payload) and writing one from pieces.
// Every transfer is non-blocking (MSG_DONTWAIT) behind poll(2), so no step
// waits past its deadline however the peer behaves; writes never raise
// SIGPIPE (MSG_NOSIGNAL). A read takes what came with a frame's header in
// the same receive (a small frame costs one): only one frame is ever in
// flight on a connection, so a byte past the frame is a fault (kFailed).
//
// Thread-safety: stateless; one thread per socket at a time.
#ifndef VORN_HOST_LINK_IO_H_
#define VORN_HOST_LINK_IO_H_

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "host/link/link_frame.h"

namespace webapi_host {

using LinkClock = std::chrono::steady_clock;

enum class LinkIo {
  kOk,
  kEnd,      // the peer closed the connection before the frame began
  kWoken,    // `wake` became readable before the frame began
  kTimeout,  // the deadline passed
  kFailed,   // a socket error, a frame cut short or a malformed header
};

// Reads one frame of `type` into *payload. Before its first byte it waits
// until `start_by`, or until `wake` (a descriptor, or -1) is readable; the
// rest must come within `rest` of the first byte, and by `done_by`.
struct FrameDeadlines {
  LinkClock::time_point start_by = LinkClock::time_point::max();
  LinkClock::duration rest = std::chrono::seconds(10);
  LinkClock::time_point done_by = LinkClock::time_point::max();
  // How long to keep trying for the first byte before blocking in poll(2):
  // burnt CPU, bounded, against a sleep and a wakeup (see link_io.cpp).
  LinkClock::duration spin = LinkClock::duration::zero();
};
LinkIo ReadFrame(int fd, FrameType type, const FrameDeadlines& deadlines, int wake,
                 std::string* payload);

// Reads one answer frame as ReadFrame does (no `wake`), its envelope's
// bytes straight into result->text (no payload between), the rest into
// *result and *counts. kOk with *well_formed false: the frame came whole
// as far as its head, which is malformed (the connection is then unusable).
LinkIo ReadAnswer(int fd, const FrameDeadlines& deadlines, CallResult* result, AuditCounts* counts,
                  bool* well_formed);

// Writes `pieces` in order, all of it by `done_by`.
LinkIo WritePieces(int fd, const std::vector<std::string_view>& pieces,
                   LinkClock::time_point done_by);

// Waits until fd is readable (a frame's byte, its peer's end or a fault)
// or `wake` is (kWoken), until `by` (kTimeout).
LinkIo AwaitReadable(int fd, LinkClock::time_point by, int wake);

// Whether a connection kept idle is still usable: nothing came on it and
// its peer did not close it.
bool StillOpen(int fd);

}  // namespace webapi_host

#endif  // VORN_HOST_LINK_IO_H_

// RegistryClient: the network side's MethodCaller over the link: each call
// goes to the registry process at `socket_path` as one call frame and
// comes back as its answer (link_frame.h).
//
// Connections are kept for the next call, at most `max_idle` of them (one
// per handler thread is all that can be busy); one found closed by its
// peer is dropped and a new one made. A call must be answered within
// `timeout` of its start. Results:
//   - the registry process cannot be reached, or the call's frame could
//     not be sent whole (so it cannot have run): kUnavailable (503);
//   - the link broke, timed out or brought a malformed answer once the
//     frame was sent: kBroken (502): the call may have run. Its connection
//     is closed and the next call makes a new one. A "list" or "get" whose
//     kept connection was closed before any answer came is sent once more
//     on a new one (as is any call not sent whole on a kept connection); a
//     "delete" whose frame went out is never sent twice.
// While answers come within tens of microseconds, a call waits for its
// answer awake for that long before it sleeps (registry_client.cpp).
// The registry process's audit counters from each answer go to
// `on_counts` (the network side's /metrics shows them).
//
// Thread-safety: Call from many threads at once.
#ifndef VORN_HOST_REGISTRY_CLIENT_H_
#define VORN_HOST_REGISTRY_CLIENT_H_

#include <stddef.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host/api/method_caller.h"
#include "host/link/link_frame.h"
#include "support/unique_fd.h"

namespace webapi_host {

class RegistryClient : public MethodCaller {
 public:
  RegistryClient(std::string socket_path, std::chrono::milliseconds timeout, size_t max_idle,
                 std::function<void(const AuditCounts&)> on_counts = nullptr);
  CallResult Call(const CallRequest& request) const override;

 private:
  // One attempt on `fd`; *ended_early when the peer closed it before any
  // byte of an answer came.
  CallResult Attempt(int fd, const std::string& header, const std::string& payload,
                     std::chrono::steady_clock::time_point by, bool* ended_early) const;
  // A kept connection still open, else a new one (*fresh); an invalid one
  // with *error when none can be had.
  vorn_support::UniqueFd Take(bool* fresh, std::string* error) const;
  void Keep(vorn_support::UniqueFd fd) const;

  const std::string path_;
  const std::chrono::milliseconds timeout_;
  const size_t max_idle_;
  const std::function<void(const AuditCounts&)> on_counts_;
  mutable std::atomic<bool> quick_{true};  // the last answer came within the spin
  mutable std::mutex mu_;
  mutable std::vector<vorn_support::UniqueFd> idle_;
};

}  // namespace webapi_host

#endif  // VORN_HOST_REGISTRY_CLIENT_H_

// Calls over the link.
#include "host/link/registry_client.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <utility>

#include "host/link/link_io.h"

namespace webapi_host {

using vorn_support::UniqueFd;

namespace {

constexpr std::chrono::microseconds kAnswerSpin(50);

CallResult Failed(CallResult::Kind kind, std::string message) {
  CallResult result;
  result.kind = kind;
  result.message = std::move(message);
  return result;
}

}  // namespace

RegistryClient::RegistryClient(std::string socket_path, std::chrono::milliseconds timeout,
                               size_t max_idle, std::function<void(const AuditCounts&)> on_counts)
    : path_(std::move(socket_path)),
      timeout_(timeout),
      max_idle_(max_idle),
      on_counts_(std::move(on_counts)) {}

UniqueFd RegistryClient::Take(bool* fresh, std::string* error) const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    while (!idle_.empty()) {
      UniqueFd fd = std::move(idle_.back());
      idle_.pop_back();
      if (StillOpen(fd.get())) {
        *fresh = false;
        return fd;
      }
    }
  }
  *fresh = true;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.size() >= sizeof(addr.sun_path)) {
    *error = "the registry socket's path is too long";
    return UniqueFd();
  }
  memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  // Non-blocking: a full backlog is "not reachable now", not a wait.
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd || connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    *error = std::string("the registry process cannot be reached (") + strerror(errno) + ")";
    return UniqueFd();
  }
  return fd;
}

void RegistryClient::Keep(UniqueFd fd) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (idle_.size() < max_idle_) idle_.push_back(std::move(fd));
}

CallResult RegistryClient::Attempt(int fd, const std::string& header, const std::string& payload,
                                   std::chrono::steady_clock::time_point by,
                                   bool* ended_early) const {
  *ended_early = false;
  const LinkIo sent = WritePieces(fd, {header, payload}, by);
  if (sent != LinkIo::kOk) {
    // A frame cut short is never run by the registry process.
    return Failed(CallResult::kUnavailable, "the call could not be sent to the registry process");
  }
  FrameDeadlines deadlines;
  deadlines.start_by = by;
  deadlines.rest = timeout_;
  deadlines.done_by = by;
  // An answer due within microseconds is cheaper to wait for awake: a sleep
  // in poll(2) and the registry process's wakeup of this thread cost an
  // IPI and two switches. Only while answers come that quickly (a slow
  // one turns it off, a quick one on again), and only with a call in
  // flight, so a loaded or idle host burns nothing.
  if (quick_.load(std::memory_order_relaxed)) deadlines.spin = kAnswerSpin;
  const auto sent_at = std::chrono::steady_clock::now();
  CallResult result;
  AuditCounts counts;
  bool well_formed = true;
  const LinkIo io = ReadAnswer(fd, deadlines, &result, &counts, &well_formed);
  if (io == LinkIo::kTimeout) {
    return Failed(CallResult::kBroken, "the registry process did not answer within " +
                                           std::to_string(timeout_.count() / 1000) + " s");
  }
  if (io != LinkIo::kOk) {
    *ended_early = io == LinkIo::kEnd;
    return Failed(CallResult::kBroken, "the link to the registry process broke during the call");
  }
  quick_.store(std::chrono::steady_clock::now() - sent_at <= kAnswerSpin,
               std::memory_order_relaxed);
  if (!well_formed) {
    return Failed(CallResult::kBroken, "the registry process sent a malformed answer");
  }
  if (on_counts_) on_counts_(counts);
  return result;
}

CallResult RegistryClient::Call(const CallRequest& request) const {
  const auto by = std::chrono::steady_clock::now() + timeout_;
  const std::string payload = EncodeCall(request);
  if (payload.size() > kMaxCallPayload) {
    return Failed(CallResult::kUnavailable, "the call is too large for the registry process");
  }
  const std::string header = EncodeHeader(FrameType::kCall, static_cast<uint32_t>(payload.size()));
  for (int attempt = 0;; ++attempt) {
    bool fresh = false;
    std::string error;
    UniqueFd fd = Take(&fresh, &error);
    if (!fd) return Failed(CallResult::kUnavailable, error);
    bool ended_early = false;
    CallResult result = Attempt(fd.get(), header, payload, by, &ended_early);
    if (result.kind != CallResult::kBroken && result.kind != CallResult::kUnavailable) {
      Keep(std::move(fd));
      return result;
    }
    // A kept connection that its peer closed: a call not sent whole, or a
    // read not answered, goes again once, on a new connection.
    const bool again =
        result.kind == CallResult::kUnavailable || (ended_early && ReadOnlyMayCall(request.method));
    if (fresh || attempt > 0 || !again) return result;
  }
}

}  // namespace webapi_host

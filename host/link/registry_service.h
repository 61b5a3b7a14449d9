// The registry process's side of the link (`webapi-host registry`): it
// serves calls from the network side on one unix stream socket, and holds
// nothing else that faces a peer: no network socket, no HTTP, no tokens.
//
// The socket is the one the service manager passes (LISTEN_FDS=1: fd 3),
// or one it makes at `socket_path` (mode 0660, its group the client user's;
// removed at the end; a path where a live process still listens is
// refused). A connection is taken only when the peer's uid (SO_PEERCRED)
// is one of `allowed_uids`, and only while fewer than kMaxRegistryConnections
// are open; each has a thread of its own that reads a call frame
// (link_frame.h) within kFrameSeconds of its first byte, checks it, makes
// the call through `caller` (a LocalCaller: the read-only token is refused
// here too), audits it (call_audit.h; the record's peer and token are the
// ones the call names) and writes the answer within kFrameSeconds. Any
// fault of a frame closes that connection only, with one log line.
//
// Stop (from any thread): no connection is taken any more, connections
// waiting for a call are closed, and each call running gets its answer;
// Run returns once every connection is gone.
//
// Thread-safety: Open and Run on one thread; Stop from any thread.
#ifndef VORN_HOST_REGISTRY_SERVICE_H_
#define VORN_HOST_REGISTRY_SERVICE_H_

#include <stddef.h>
#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/api/method_caller.h"
#include "support/unique_fd.h"

namespace webapi_host {

class AuditTrail;
class LogSink;

constexpr size_t kMaxRegistryConnections = 272;  // --threads' most, and room for a restart
constexpr int kFrameSeconds = 10;

struct RegistryConfig {
  const MethodCaller* caller = nullptr;
  AuditTrail* audit = nullptr;
  LogSink* log = nullptr;                       // the service's own lines, or none
  std::vector<uid_t> allowed_uids;              // peers that may call
  gid_t socket_group = static_cast<gid_t>(-1);  // of a socket it makes (-1: its own)
};

class RegistryService {
 public:
  // The socket passed by the service manager, else one made at
  // `socket_path` ("" with none passed: an error); nullptr with *error.
  static std::unique_ptr<RegistryService> Open(const RegistryConfig& config,
                                               const std::string& socket_path, std::string* error);
  ~RegistryService();
  RegistryService(const RegistryService&) = delete;
  RegistryService& operator=(const RegistryService&) = delete;

  // Where it listens, as its log says it.
  const std::string& where() const { return where_; }
  void Run();
  void Stop();

 private:
  RegistryService(const RegistryConfig& config, vorn_support::UniqueFd listener,
                  vorn_support::UniqueFd wake, std::string made_path, std::string where);
  void Accept();
  bool Allowed(int fd, uid_t* uid) const;
  void Serve(vorn_support::UniqueFd fd);
  void Log(const std::string& line) const;

  const RegistryConfig config_;
  vorn_support::UniqueFd listener_;
  vorn_support::UniqueFd wake_;  // an eventfd, readable once stopped
  const std::string made_path_;  // the socket it made ("": passed in)
  const std::string where_;
  std::mutex mu_;
  std::condition_variable gone_;
  size_t open_ = 0;  // connections being served
};

}  // namespace webapi_host

#endif  // VORN_HOST_REGISTRY_SERVICE_H_

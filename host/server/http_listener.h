// The listener: the event-driven HTTP/1.1 side of `webapi-host serve`
// (Boost.Beast over Boost.Asio, plain or TLS), on `handlers` + 1 I/O
// threads that share the connections (connection.h); at most `handlers`
// handlers run at once (handler_gate.h), so at least one thread is always
// free for the other connections. At most `max_connections` are open: at
// the cap, the open connection that made the least progress is closed to
// make room (connection_shedding.h), one that presented a valid token
// only when no other may be (shed_queue.h), and a new one is closed at
// once only when none may be; a peer that is not loopback holds a share
// of the cap at most, and one over its rate of new connections
// (peer_rate.h) is closed right after accept. A connection refused is
// reset as the bare descriptor accept gave, before it is a socket of
// Asio's or has any TLS. Refusals, sheds and
// deadlines are counted in the listener's ServerStats and summarised in
// the log (attack_summary.h).
//
// Stop (from any thread): the listener stops accepting; idle and
// half-read connections are closed at once; connections whose handler
// runs, or waits for one, get their answer with "Connection: close"; after
// kStopGraceSeconds the calls still waiting are dropped, whatever is left
// is closed, and Run returns.
//
// Every answer carries the security headers of http_answer.h, and every
// answer of a route that is never cached (router.h: the API and the host's
// own routes) "Cache-Control: no-store". Every answer to a request whose
// token was checked and good writes one access line through the log sink
// (access_line.h); every other one is counted and summarised in the log
// (request_summary.h); nothing else of a request is logged. Every answer is counted in the metrics
// (metrics.h); /healthz, /metrics and /access are answered on the I/O thread (service_routes.h).
//
// Thread-safety: Open and Run on one thread; Stop from any thread.
#ifndef VORN_HOST_HTTP_LISTENER_H_
#define VORN_HOST_HTTP_LISTENER_H_

#include <stddef.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "host/api/api_request.h"
#include "host/core/server_limits.h"
#include "host/http/request_screen.h"

namespace boost::asio::ssl {
class context;
}

namespace webapi_host {

class LogSink;
class Metrics;
class AuditTrail;
class MethodCaller;

struct ListenerConfig {
  ServerLimits limits;
  const std::string* token = nullptr;
  const std::string* read_token = nullptr;  // the read-only token, or none
  Metrics* metrics = nullptr;               // counts requests and calls, or none
  AuditTrail* audit = nullptr;              // audits deletes, or none
  const MethodCaller* caller = nullptr;     // answers the API calls
  LogSink* log = nullptr;
  // What answers a screened /webapi call, in place of the
  // caller when set (a benchmark's fixed answer): is_post, the
  // decoded body, the raw query, the access line's note.
  std::function<HttpAnswer(bool, const std::string&, std::string_view, CallNote*)> responder;
  boost::asio::ssl::context* tls = nullptr;  // nullptr: plain HTTP
  // Plain HTTP on an address that is not loopback is refused unless this
  // is set (--insecure-http).
  bool insecure_http = false;
};

class HttpListener {
 public:
  // Resolves `host` and listens on its first address; nullptr with *error
  // when it cannot, or when plain HTTP would listen beyond loopback.
  static std::unique_ptr<HttpListener> Open(const ListenerConfig& config, const std::string& host,
                                            int port, std::string* error);
  ~HttpListener();

  int port() const;  // the port listened on (the one chosen for port 0)
  // Serves until stopped. True once every thread ended and every
  // connection is gone; false when a handler still ran at the end of the
  // stop's grace time: its thread is left running, detached, holding the
  // listener's state until it ends, but the config's caller, token and log
  // must outlive it too, so the caller should end the process.
  bool Run();
  void Stop();

  struct Impl;  // the listener's state and its connections' view of it

 private:
  explicit HttpListener(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;  // shared with the I/O threads
};

}  // namespace webapi_host

#endif  // VORN_HOST_HTTP_LISTENER_H_

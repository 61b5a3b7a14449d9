// The listener and its connections: the event-driven HTTP/1.1 side of
// `webapi-host serve` (Boost.Beast over Boost.Asio, plain or TLS), on
// `handlers` + 1 I/O threads that share the connections; each connection's
// steps run one at a time (on its strand).
//
// A connection reads one request head at a time, into a buffer of
// bounded size (a head over kMaxHeadBytes is 431, or 414 for a request
// line alone over it), screens it (request_screen.h), reads a POST body
// only once it passed, and runs the call through the handler gate
// (handler_gate.h): on its own thread when a slot is free, else queued
// for the next thread that finishes a handler, else 503. The answer is
// written, and the next request is read, so pipelined requests are
// answered in order. At most `handlers` handlers run at once, so at least
// one thread is always free for the other connections. Deadlines (see
// http_status.h): an idle connection (no byte of a next request) is closed
// after kIdleTimeoutSeconds, a head must be complete kHeadTimeoutSeconds
// after its first byte, a body and an answer have kBodyTimeoutSeconds and
// kWriteTimeoutSeconds. A waiting connection holds no thread. At most `max_connections` are open;
// one over it is closed at once when accepted. A connection that ends after an answer (whose body
// was left unread, or that asked for it) shuts its sending side, then
// reads and drops for a second (1 MiB at most) what the client still
// sends, so that the client reads the answer rather than a reset.
//
// Stop (from any thread): the listener stops accepting; idle and
// half-read connections are closed at once; connections whose handler
// runs get their answer with "Connection: close"; after
// kStopGraceSeconds whatever is left is closed, and Run returns.
//
// Every answer carries the security headers of http_answer.h, and every
// /webapi answer "Cache-Control: no-store". Every answer writes one access
// line through the log sink: HTTP method, peer, the API call
// ("api/version/method" or "-"), status, the module's outcome ("success",
// "error N" or "-") and duration. Nothing else of a request is logged.
//
// Thread-safety: Open and Run on one thread; Stop from any thread.
#ifndef VORN_HOST_HTTP_LISTENER_H_
#define VORN_HOST_HTTP_LISTENER_H_

#include <stddef.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "host/api_request.h"
#include "host/request_screen.h"
#include "platform/webapi/module_loader.h"

namespace boost::asio::ssl {
class context;
}

namespace webapi_host {

class LogSink;

// The default answer budget: 128 MiB.
constexpr size_t kDefaultAnswerMemory = size_t{128} << 20;

struct ListenerConfig {
  ScreenLimits limits;
  size_t max_connections = 1024;
  const std::string* token = nullptr;
  const VORN::ModuleLoader* loader = nullptr;
  size_t handlers = 8;    // handlers running at once
  size_t max_queue = 64;  // requests waiting for one of them; beyond: 503
  // Bytes of answer memory in flight (answer_budget.h); 0: no budget.
  size_t answer_memory = kDefaultAnswerMemory;
  LogSink* log = nullptr;
  // What answers a screened /webapi call, in place of the
  // loader's modules when set (a benchmark's fixed answer): is_post, the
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
  // Serves until stopped. True once every thread ended; false when a
  // handler still ran at the end of the stop's grace time (its thread is
  // left running, detached: the caller should end the process).
  bool Run();
  void Stop();

  struct Impl;  // the listener's state and its connections' view of it

 private:
  explicit HttpListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace webapi_host

#endif  // VORN_HOST_HTTP_LISTENER_H_

// One HTTP/1.1 connection of `webapi-host serve`, plain or TLS, and the
// narrow view of the listener that it works with (ConnectionContext).
//
// A connection reads one request head at a time, into a buffer of bounded
// size (a head over kMaxHeadBytes is 431, or 414 for a request line alone
// over it), screens it (request_screen.h), reads a POST body only once it
// passed, and runs the call through the handler gate (handler_gate.h): on
// its own thread when a slot is free, else queued for the next thread that
// finishes a handler, else 503; /healthz, /metrics and /access are answered
// at once (service_routes.h). The answer is written (answer_head.h), one
// access line logged (access_line.h) for a request whose token was checked
// and good, else the request counted for the log's summary (request_tally.h),
// the answer counted in the metrics (metrics.h), and the next request is
// read, so
// pipelined requests are answered in order. Each request starts from a
// fresh RequestState; whether the connection ends after the answer is one
// flag of it, set by each reason to end (the client's wish, a body left
// unread, a refusal that ends it, the stop). A connection that ends after
// an answer shuts its sending side, then reads and drops for a second
// (1 MiB at most) what the client still sends, so that the client reads
// the answer rather than a reset.
//
// Deadlines (server_limits.h): an idle connection (no byte of a next
// request) is closed after kIdleTimeoutSeconds, a head must be complete
// kHeadTimeoutSeconds after its first byte, a body and an answer have
// kBodyTimeoutSeconds and kWriteTimeoutSeconds; each close by a deadline
// is counted in the stats. A waiting connection holds no thread.
//
// A connection is at one step at a time (waiting, head, screening,
// continue, body, handler, writing, closing); the progress it publishes
// (shed_queue.h) for the listener's choice at the cap follows from that
// step alone; once a request presented a valid token, it is trusted there
// for the rest of its life. It is closed when chosen unless its request
// was complete meanwhile. An HTTP/1.0 request that asked for
// keep-alive is answered with "Connection: keep-alive", else its
// connection ends after the answer.
//
// Thread-safety: a connection's steps run one at a time, on its strand;
// OnStop and Abort may be called from any thread. Everything the context
// points to outlives every connection (see HttpListener::Impl).
#ifndef VORN_HOST_CONNECTION_H_
#define VORN_HOST_CONNECTION_H_

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "host/api/api_request.h"
#include "host/core/server_stats.h"
#include "host/http/http_answer.h"
#include "host/http/request_screen.h"
#include "host/server/connection_shedding.h"
#include "host/server/handler_gate.h"
#include "host/server/shed_queue.h"

namespace boost::asio::ssl {
class context;
}

namespace webapi_host {

class LogSink;
class Metrics;
class AuditTrail;
class RequestTally;

// What the listener asks of a connection, from any thread; the connection
// does it on its own strand.
class ConnectionBase {
 public:
  virtual ~ConnectionBase() = default;
  // The server stops: end at once unless a handler runs or waits, or an
  // answer is being written.
  virtual void OnStop() = 0;
  // The grace time is over: end now.
  virtual void Abort() = 0;
  // Chosen to make room at the cap: end at once unless it got busy
  // meanwhile (then the registry is told it declined).
  virtual void Shed(ShedReason reason) = 0;

  ShedQueue::Entry shed_entry{this};  // its place in the cap's choice
  PeerKey peer;                       // set before the connection is registered
};

// Where connections are counted while they live (the listener): Register
// once started, Unregister from the connection's destructor.
class ConnectionRegistry {
 public:
  virtual void Register(ConnectionBase* c, std::weak_ptr<ConnectionBase> w) = 0;
  virtual void Unregister(ConnectionBase* c) = 0;
  // `c`, chosen to make room, turned busy and stays.
  virtual void ShedDeclined(ConnectionBase* c) = 0;

 protected:
  ~ConnectionRegistry() = default;
};

// The answer to a screened /webapi call: is_post, the decoded body, the
// raw query, who asks (and where it is counted), the access line's note.
using CallAnswerer = std::function<HttpAnswer(bool, const std::string&, std::string_view,
                                              const CallContext&, CallNote*)>;

// What a connection may use of its listener, and nothing more.
struct ConnectionContext {
  ServerLimits limits;
  const std::string* token = nullptr;
  const std::string* read_token = nullptr;  // the read-only token, or none
  Metrics* metrics = nullptr;               // counts every answer, or none
  AuditTrail* audit = nullptr;              // audits deletes, or none
  CallAnswerer answer;
  HandlerGate* gate = nullptr;
  AnswerBudget* budget = nullptr;  // the gate's
  ServerStats* stats = nullptr;
  LogSink* log = nullptr;
  RequestTally* requests = nullptr;  // counts unauthenticated requests; none: each logged
  ConnectionRegistry* registry = nullptr;
  ShedQueue* shed = nullptr;  // where each connection's progress is kept
};

// Starts a connection from `peer` on `socket` (TLS when `tls` is set): it
// registers, and lives as long as its operations.
void StartConnection(const ConnectionContext& context, boost::asio::ip::tcp::socket socket,
                     boost::asio::ssl::context* tls, const PeerKey& peer);

}  // namespace webapi_host

#endif  // VORN_HOST_CONNECTION_H_

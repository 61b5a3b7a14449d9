// Each connection's read-screen-dispatch-write loop.
#include "host/server/connection.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "host/core/server_limits.h"
#include "host/http/access_line.h"
#include "host/http/answer_head.h"
#include "host/http/body_decoding.h"
#include "host/ops/log_sink.h"
#include "host/ops/metrics.h"
#include "host/ops/request_summary.h"
#include "host/ops/service_routes.h"
#include "host/server/peer_address.h"
#include "host/server/request_tally.h"

namespace webapi_host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kReadBufferBytes = kMaxHeadBytes + 16 * 1024;
constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// What one request sets on its connection; fresh for each request.
struct RequestState {
  Clock::time_point started = Clock::now();
  std::string method = "-";  // for the access line
  CallNote note;
  // The path's family: the metrics' label and the cache rule.
  const RouteFamily* route = &UnknownRouteFamily();
  Access access = Access::kNone;  // which token the credential is
  ContentCoding coding = ContentCoding::kIdentity;
  bool close = false;   // the connection ends after this request's answer
  bool http10 = false;  // the request came as HTTP/1.0
};

// A screened /webapi call on its way to a handler: its method, its body
// (undecoded) or query, and its key and cost in the answer budget.
struct PendingCall {
  bool is_post = false;
  std::string body;
  std::string query;
  ContentCoding coding = ContentCoding::kIdentity;
  uint64_t key = 0;
  size_t cost = 0;
};

// The answer to a screened /webapi call: its body decoded, then the
// context's answer. The call's cost, taken at admission, becomes the
// answer's charge (its memory until written).
HttpAnswer AnswerCall(const ConnectionContext& ctx, const PendingCall& call,
                      const CallContext& caller, CallNote* note) {
  AnswerBudget::Charge charge(ctx.budget, call.cost);
  HttpAnswer answer;
  std::string decoded;
  const bool identity = call.coding == ContentCoding::kIdentity;
  Decoded d = identity ? Decoded::kOk
                       : DecodeBodyCoding(call.coding, call.body, ctx.limits.max_body, &decoded);
  if (d == Decoded::kTooLarge) {
    answer = FaultAnswer(413);
  } else if (d == Decoded::kInvalid) {
    answer = FaultAnswer(400, "request body could not be decoded");
  } else {
    answer = ctx.answer(call.is_post, identity ? call.body : decoded, call.query, caller, note);
  }
  charge.Settle(call.key, answer.body.size(), answer.body.capacity());
  answer.charge = std::move(charge);
  return answer;
}

// The head of a request as the parser read it.
RequestHead HeadOf(const http::request<http::empty_body>& req) {
  RequestHead head;
  head.method = std::string(req.method_string());
  head.target = std::string(req.target());
  head.version = static_cast<int>(req.version());
  for (const auto& field : req) {
    head.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return head;
}

// A peer's address as logs show it: an IPv4-mapped one as IPv4.
std::string AddressText(const asio::ip::address& address) {
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    return PeerText(bytes.data(), bytes.size());
  }
  const auto bytes = address.to_v6().to_bytes();
  return PeerText(bytes.data(), bytes.size());
}

template <class Stream>
class Connection : public ConnectionBase, public std::enable_shared_from_this<Connection<Stream>> {
 public:
  template <class... Args>
  Connection(const ConnectionContext& ctx, tcp::socket socket, Args&&... args)
      : ctx_(ctx),
        stream_(std::move(socket), std::forward<Args>(args)...),
        buffer_(kReadBufferBytes) {
    beast::error_code ec;
    tcp::endpoint peer = Lowest().socket().remote_endpoint(ec);
    peer_ = ec ? "-" : AddressText(peer.address());
  }
  ~Connection() override { ctx_.registry->Unregister(this); }

  void Start() {
    ctx_.registry->Register(this, this->weak_from_this());
    asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->Begin(); });
  }

  void OnStop() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      self->stop_ = true;
      if (EndsAtStop(self->step_)) self->Close();
    });
  }
  void Abort() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->Close(); });
  }
  void Shed(ShedReason reason) override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this(), reason] {
      if (PhaseOf(self->step_) == Phase::kBusy)
        return self->ctx_.registry->ShedDeclined(self.get());
      self->ctx_.stats->CountShed(reason);
      self->Close();
    });
  }

 private:
  // Where the connection is; the progress it publishes follows from it.
  enum class Step {
    kWaiting,    // for the first byte of a request
    kHead,       // reading a request head (or the TLS handshake)
    kScreening,  // parsing and screening a complete head
    kContinue,   // writing "100 Continue"
    kBody,       // reading a screened request's body
    kHandler,    // in a handler, or waiting for one
    kWriting,    // writing an answer
    kClosing,    // lingering after an answer, or closed
  };

  static Phase PhaseOf(Step step) {
    switch (step) {
      case Step::kWaiting:
        return Phase::kWaiting;
      case Step::kHead:
        return Phase::kHead;
      case Step::kBody:
        return Phase::kBody;
      default:
        return Phase::kBusy;  // a complete head is never shed
    }
  }

  // Whether a stop ends the connection at once: no handler holds its
  // request and no answer is on its way.
  static bool EndsAtStop(Step step) { return step <= Step::kBody; }

  // The one place the step changes, and the published progress with it.
  void Enter(Step step) {
    step_ = step;
    const Phase phase = PhaseOf(step);
    ctx_.shed->Enter(&shed_entry, phase, phase == Phase::kBusy ? 0 : SteadyMillis());
  }

  void Begin() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      Enter(Step::kHead);  // the handshake has the head's deadline
      Lowest().expires_after(std::chrono::seconds(kHeadTimeoutSeconds));
      stream_.async_handshake(
          asio::ssl::stream_base::server,
          [self = this->shared_from_this()](beast::error_code ec) { self->OnHandshake(ec); });
    } else {
      WaitForRequest();
    }
  }

  void OnHandshake(beast::error_code ec) {
    if (ec == beast::error::timeout) {
      ctx_.stats->CountDeadline(Deadline::kHead);
    } else if (ec && ec != asio::error::operation_aborted) {
      ctx_.stats->Add(ctx_.stats->tls_handshake_failed);
    }
    if (ec) return Close();
    WaitForRequest();
  }

  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }

  void Close() {
    Enter(Step::kClosing);
    beast::error_code ec;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    Lowest().close();
  }

  // Waits for the first byte of the next request: an idle connection ends
  // after the idle time.
  void WaitForRequest() {
    if (stop_) return Close();
    head_parser_.reset();
    if (buffer_.size() > 0) return ReadHead();  // pipelined: already here
    Enter(Step::kWaiting);
    Lowest().expires_after(std::chrono::seconds(kIdleTimeoutSeconds));
    ReadMore();
  }

  // Reads what comes next of a head, then looks at the head again.
  void ReadMore() {
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec == beast::error::timeout) self->CountTimeout();
                              if (ec) return self->Close();
                              self->shed_entry.Received(n);
                              self->buffer_.commit(n);
                              self->ReadHead();
                            });
  }

  // A read of a head (or of the first byte of one) ran out of time.
  void CountTimeout() {
    ServerStats& stats = *ctx_.stats;
    if (step_ == Step::kHead) return stats.CountDeadline(Deadline::kHead);
    stats.CountDeadline(Deadline::kIdle);
    if (!served_) stats.Add(stats.closed_silent);
  }

  // Reads until the head is complete, kMaxHeadBytes at most, within the
  // head's deadline; the head is then parsed from the buffer whole, so a
  // refusal can name what is wrong in it.
  void ReadHead() {
    if (stop_) return Close();
    if (step_ != Step::kHead) {
      Enter(Step::kHead);
      shed_entry.Received(buffer_.size());
      Lowest().expires_after(std::chrono::seconds(kHeadTimeoutSeconds));
    }
    const std::string_view data = Buffered();
    size_t end = data.find("\r\n\r\n");
    if (end != std::string_view::npos && end + 4 <= kMaxHeadBytes) {
      request_ = RequestState();
      return OnHead(end + 4);
    }
    if (end != std::string_view::npos || data.size() >= kMaxHeadBytes) {
      request_ = RequestState();
      return RefuseLongHead(data);
    }
    // The deadline set above runs on: it is the whole head's.
    ReadMore();
  }

  // 414 when the request line alone is over the limit, else 431.
  void RefuseLongHead(std::string_view data) {
    bool line = data.substr(0, kMaxHeadBytes).find("\r\n") == std::string_view::npos;
    request_.close = true;
    Send(FaultAnswer(line ? 414 : 431));
  }

  std::string_view Buffered() const {
    auto data = buffer_.data();
    return std::string_view(static_cast<const char*>(data.data()), data.size());
  }

  // A complete head of `size` bytes in the buffer: parsed, screened, then
  // answered or its body read.
  void OnHead(size_t size) {
    Enter(Step::kScreening);
    served_ = true;
    RequestHead head;
    if (!ParseHead(Buffered().substr(0, size), &head)) return;
    request_.method = ForLog(head.method);
    // The path until a call is known: every line names what was asked.
    request_.note.call = ForLog(TargetPath(head.target));
    request_.route = &RouteFamilyOf(head.target);
    Verdict verdict = ScreenRequest(head, ctx_.limits, *ctx_.token, ctx_.read_token);
    request_.close = !head_parser_->get().keep_alive() || verdict.close_after;
    request_.http10 = head.version == 10;
    if (!verdict.go_on) return Send(std::move(verdict.refusal));
    request_.access = verdict.access;
    if (verdict.access != Access::kNone) ctx_.shed->Trust(&shed_entry);
    GoOn(head, verdict);
  }

  // Parses the head in `raw` into *head, and takes it from the buffer; a
  // head the parser refuses is answered (and false).
  bool ParseHead(std::string_view raw, RequestHead* head) {
    head_parser_.emplace();
    head_parser_->header_limit(kMaxHeadBytes);
    // The declared length is screened from the head, and the body parser
    // holds the read to --max-body. (No limit here is the largest one:
    // this parser takes an unset limit for a limit of zero.)
    head_parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    size_t used = head_parser_->put(asio::buffer(raw.data(), raw.size()), ec);
    if (!ec && !head_parser_->is_header_done()) ec = http::error::bad_version;
    // A field folded onto a next line is obsolete, and readers differ on
    // it: refused rather than unfolded.
    if (!ec && (raw.find("\r\n ") != std::string_view::npos ||
                raw.find("\r\n\t") != std::string_view::npos)) {
      ec = http::error::bad_value;
    }
    if (ec) {
      int status = 400;
      std::string message = DiagnoseBadHead(raw, &status);
      request_.close = true;
      Send(FaultAnswer(status, message));
      return false;
    }
    buffer_.consume(used);
    *head = HeadOf(head_parser_->get());
    return true;
  }

  // A head that passed: the host's own routes and the page's files are
  // answered here, a call goes to its handler, after its body for a POST.
  void GoOn(const RequestHead& head, const Verdict& verdict) {
    const Route::Kind kind = verdict.route.kind;
    if (kind == Route::kHealth || kind == Route::kMetrics || kind == Route::kAccess ||
        kind == Route::kAudit) {
      return Send(AnswerServiceRoute(kind, request_.access, ctx_.metrics,
                                     {ctx_.stats, ctx_.log, ctx_.audit}));
    }
    if (kind == Route::kAsset) {
      HttpAnswer answer;
      answer.content_type = std::string(verdict.route.asset->content_type);
      answer.body = AnswerText(verdict.route.asset->body);
      return Send(std::move(answer));
    }
    PendingCall call;
    if (head.method != "POST") {
      call.query = std::string(TargetQuery(head.target));
      return Dispatch(std::move(call));
    }
    call.is_post = true;
    call.coding = verdict.coding;
    if (verdict.framing == Verdict::kNoBody) return Dispatch(std::move(call));
    request_.coding = verdict.coding;
    // An HTTP/1.0 client knows no "100 Continue": it sends its body anyway.
    if (verdict.expect_continue && !request_.http10) return WriteContinue();
    ReadBody();
  }

  void WriteContinue() {
    Enter(Step::kContinue);
    Lowest().expires_after(std::chrono::seconds(kWriteTimeoutSeconds));
    asio::async_write(stream_, asio::buffer(kContinue, sizeof kContinue - 1),
                      [self = this->shared_from_this()](beast::error_code ec, size_t) {
                        if (ec == beast::error::timeout) {
                          self->ctx_.stats->CountDeadline(Deadline::kWrite);
                        }
                        if (ec) return self->Close();
                        self->ReadBody();
                      });
  }

  void ReadBody() {
    body_parser_.emplace(std::move(*head_parser_));
    head_parser_.reset();
    body_parser_->body_limit(ctx_.limits.max_body);
    Enter(Step::kBody);
    Lowest().expires_after(std::chrono::seconds(kBodyTimeoutSeconds));
    ReadSomeBody();
  }

  // Piece by piece, so that the cap's choice sees the body's rate.
  void ReadSomeBody() {
    if (body_parser_->is_done()) return OnBody(beast::error_code());
    http::async_read_some(stream_, buffer_, *body_parser_,
                          [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                            if (ec) return self->OnBody(ec);
                            self->shed_entry.Received(n);
                            self->ReadSomeBody();
                          });
  }

  void OnBody(beast::error_code ec) {
    if (ec == beast::error::timeout) ctx_.stats->CountDeadline(Deadline::kBody);
    if (ec == beast::error::timeout || ec == asio::error::operation_aborted) return Close();
    if (ec) {
      request_.close = true;
      return Send(ec == http::error::body_limit
                      ? FaultAnswer(413)
                      : FaultAnswer(400, "request body could not be read"));
    }
    PendingCall call;
    call.is_post = true;
    call.body = std::move(body_parser_->get().body());
    call.coding = request_.coding;
    body_parser_.reset();
    Dispatch(std::move(call));
  }

  // Runs the call through the gate: here and now when a slot is free
  // (the answer is written before the slot is given back), or queued for
  // the next thread that ends a handler, or refused with 503.
  void Dispatch(PendingCall call) {
    Enter(Step::kHandler);
    call.key = AnswerBudget::RequestKey(call.is_post, call.is_post ? call.body : call.query);
    call.cost = ctx_.budget->Estimate(call.key);
    HandlerGate& gate = *ctx_.gate;
    const HandlerGate::Admission admission =
        gate.Enter(call.cost, [&] { return Queued(std::move(call)); });
    if (admission == HandlerGate::kQueued) return;
    if (admission == HandlerGate::kRefused) return RefuseBusy();
    Send(AnswerCall(ctx_, call, Caller(), &request_.note));
    gate.Leave();  // waiting calls start on other threads
  }

  // The task of a call that waits for a handler (made only then): it runs
  // on the thread that ends the handler before it.
  HandlerGate::Task Queued(PendingCall call) {
    ctx_.stats->Add(ctx_.stats->queued, 1);
    return [self = this->shared_from_this(), call = std::move(call), path = request_.note.call] {
      self->RunQueued(call, path);
    };
  }

  // On a handler's thread: the answer, then sent on the strand.
  void RunQueued(const PendingCall& call, const std::string& path) {
    ctx_.stats->Add(ctx_.stats->queued, -1);
    CallNote note;
    note.call = path;
    HttpAnswer answer = AnswerCall(ctx_, call, Caller(), &note);
    asio::post(stream_.get_executor(), [self = this->shared_from_this(), answer = std::move(answer),
                                        note = std::move(note)]() mutable {
      self->request_.note = std::move(note);
      self->Send(std::move(answer));
    });
  }

  void RefuseBusy() {
    ctx_.stats->Add(ctx_.stats->busy_refused);
    HttpAnswer busy = FaultAnswer(503);
    busy.headers.emplace_back("Retry-After", std::to_string(kRetryAfterSeconds));
    Send(std::move(busy));
  }

  void Send(HttpAnswer answer) {
    if (step_ == Step::kClosing) return;
    Enter(Step::kWriting);
    if (stop_) request_.close = true;
    const double took_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - request_.started).count();
    // An unauthenticated request is only counted, for the log's summary
    // (request_summary.h): no client without a token makes a line each.
    if (request_.access != Access::kNone || ctx_.requests == nullptr) {
      ctx_.log->Write(AccessLine(request_.method, peer_, request_.note, answer.status, took_ms));
    } else {
      ctx_.requests->Count(KindOf(request_.route->label, answer.status), peer);
    }
    if (ctx_.metrics != nullptr) {
      ctx_.metrics->CountRequest(request_.route->label, request_.method, answer.status);
    }
    // HTTP/1.0 closes after the answer unless told that it stays open.
    WriteAnswerHead(answer, request_.route->never_cached, request_.close, &head_,
                    request_.http10 && !request_.close, std::is_same_v<Stream, TlsStream>);
    body_ = std::move(answer.body);
    charge_ = std::move(answer.charge);
    // The head and the body's blocks as they are, in one write.
    out_.clear();
    out_.emplace_back(head_.data(), head_.size());
    for (const AnswerText::Block& block : body_.blocks()) {
      out_.emplace_back(block.data(), block.size());
    }
    Lowest().expires_after(std::chrono::seconds(kWriteTimeoutSeconds));
    asio::async_write(stream_, out_,
                      [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                        self->OnWritten(ec, n);
                      });
  }

  void OnWritten(beast::error_code ec, size_t n) {
    ctx_.stats->Add(ctx_.stats->answer_bytes, n);
    out_.clear();
    body_.clear();  // an answer may be megabytes
    charge_.Reset();
    if (ec == beast::error::timeout) ctx_.stats->CountDeadline(Deadline::kWrite);
    if (ec) return Close();
    if (request_.close) return Linger();
    WaitForRequest();
  }

  // Who asks, for the call's answer: the credential's access and the peer
  // (this connection's, alive while the call runs), and where it is counted.
  CallContext Caller() const {
    CallContext caller;
    caller.access = request_.access;
    caller.peer = peer_;
    caller.metrics = ctx_.metrics;
    caller.audit = ctx_.audit;
    return caller;
  }

  // Ends the connection after an answer without a reset: the sending
  // side is shut, then what the client still sends is read and dropped,
  // a second and a MiB at most.
  void Linger() {
    Enter(Step::kClosing);
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      Lowest().expires_after(kLingerTime);
      stream_.async_shutdown(
          [self = this->shared_from_this()](beast::error_code) { self->Close(); });
    } else {
      beast::error_code ec;
      Lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
      if (ec) return Close();
      linger_deadline_ = Clock::now() + kLingerTime;
      Drain();
    }
  }

  void Drain() {
    if (lingered_ >= kLingerBytes || Clock::now() >= linger_deadline_) return Close();
    Lowest().expires_at(linger_deadline_);
    buffer_.clear();
    Lowest().async_read_some(buffer_.prepare(16384),
                             [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                               if (ec) return self->Close();
                               self->lingered_ += n;
                               self->Drain();
                             });
  }

  const ConnectionContext& ctx_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> head_parser_;
  std::optional<http::request_parser<http::string_body>> body_parser_;
  std::string head_;  // of the answer being written
  AnswerText body_;
  AnswerBudget::Charge charge_;          // body_'s answer memory
  std::vector<asio::const_buffer> out_;  // head_ and body_'s blocks, being written
  Step step_ = Step::kWaiting;
  bool stop_ = false;    // the server stops: no request after this one
  bool served_ = false;  // a request head came on this connection
  RequestState request_;
  std::string peer_;
  Clock::time_point linger_deadline_;
  size_t lingered_ = 0;
};

}  // namespace

void StartConnection(const ConnectionContext& context, tcp::socket socket, asio::ssl::context* tls,
                     const PeerKey& peer) {
  if (tls != nullptr) {
    auto c = std::make_shared<Connection<TlsStream>>(context, std::move(socket), *tls);
    c->peer = peer;
    c->Start();
  } else {
    auto c = std::make_shared<Connection<PlainStream>>(context, std::move(socket));
    c->peer = peer;
    c->Start();
  }
}

}  // namespace webapi_host

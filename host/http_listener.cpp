// Accepting, and each connection's read-screen-dispatch-write loop.
#include "host/http_listener.h"

#include <stdio.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "host/api_request.h"
#include "host/body_decoding.h"
#include "host/free_memory.h"
#include "host/handler_gate.h"
#include "host/http_status.h"
#include "host/log_sink.h"
#include "host/server_stats.h"

namespace webapi_host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kReadBufferBytes = kMaxHeadBytes + 16 * 1024;
constexpr size_t kLingerBytes = 1 << 20;
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
constexpr auto kQuietTime = std::chrono::milliseconds(500);
constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

// What the listener asks of a connection, from any thread; the connection
// does it on its own strand.
class ConnectionBase {
 public:
  virtual ~ConnectionBase() = default;
  // The server stops: end at once unless a handler runs or an answer is
  // being written.
  virtual void OnStop() = 0;
  // The grace time is over: end now.
  virtual void Abort() = 0;
};

}  // namespace

// The listener's state. The acceptor and the stop's timers run on
// `strand`; `live` and the flags beside it are shared with the
// connections' strands under `mu`.
struct HttpListener::Impl {
  explicit Impl(const ListenerConfig& c)
      : config(c),
        budget(c.answer_memory, &stats),
        gate(c.handlers, c.max_queue, &budget,
             [this](HandlerGate::Task task) { asio::post(io, std::move(task)); }),
        threads(c.handlers + 1),
        io(static_cast<int>(threads)),
        strand(asio::make_strand(io)),
        acceptor(strand),
        grace_timer(strand),
        retry(strand),
        quiet_timer(strand) {
    budget.SetOnRelease([this] { gate.Wake(); });
    budget.SetOnQuiet(kLargeAnswerBytes, [this] { asio::post(strand, [this] { AwaitQuiet(); }); });
  }
  // Connections that the I/O context still holds end as it goes; they
  // must not reach the members that are gone by then.
  ~Impl() {
    budget.SetOnRelease(nullptr);
    budget.SetOnQuiet(0, nullptr);
    std::lock_guard<std::mutex> lock(mu);
    destroying = true;
  }

  void Accept();
  // On the strand: once no answer memory was charged for kQuietTime, every
  // thread gives its free memory back (free_memory.h).
  void AwaitQuiet() {
    quiet_timer.expires_after(kQuietTime);
    quiet_timer.async_wait([this](beast::error_code ec) {
      if (ec || budget.charged() != 0) return;
      SweepThreads(threads,
                   [this](std::function<void()> task) { asio::post(io, std::move(task)); });
    });
  }
  void BeginStop();
  void EndStop(bool out_of_time);
  std::vector<std::shared_ptr<ConnectionBase>> LiveConnections();
  void Register(ConnectionBase* c, std::weak_ptr<ConnectionBase> w) {
    std::lock_guard<std::mutex> lock(mu);
    live.emplace(c, std::move(w));
  }
  void Unregister(ConnectionBase* c) {
    std::lock_guard<std::mutex> lock(mu);
    if (destroying) return;
    live.erase(c);
    EndStopWhenIdle();
  }
  // With `mu` held: once stopping and no connection is left, the stop is
  // over.
  void EndStopWhenIdle() {
    if (stopping && live.empty()) asio::post(strand, [this] { EndStop(false); });
  }
  bool Stopping() {
    std::lock_guard<std::mutex> lock(mu);
    return stopping;
  }

  ListenerConfig config;
  ServerStats stats;
  AnswerBudget budget;
  HandlerGate gate;
  const size_t threads;
  std::mutex mu;
  bool destroying = false;
  bool stopping = false;
  std::unordered_map<ConnectionBase*, std::weak_ptr<ConnectionBase>> live;
  // How Run learns that the stop is over and the threads have left.
  std::mutex run_mu;
  std::condition_variable run_cv;
  bool stopped = false;     // the stop is over (on the strand)
  bool grace_over = false;  // ...because its grace time ran out
  size_t exited = 0;        // threads out of io.run()
  asio::io_context io;
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  asio::steady_timer grace_timer;
  asio::steady_timer retry;
  asio::steady_timer quiet_timer;
};

namespace {

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <class Stream>
class Connection : public ConnectionBase, public std::enable_shared_from_this<Connection<Stream>> {
 public:
  template <class... Args>
  Connection(HttpListener::Impl* server, tcp::socket socket, Args&&... args)
      : server_(server),
        stream_(std::move(socket), std::forward<Args>(args)...),
        buffer_(kReadBufferBytes) {
    beast::error_code ec;
    tcp::endpoint peer = beast::get_lowest_layer(stream_).socket().remote_endpoint(ec);
    peer_ = ec ? "-" : peer.address().to_string();
  }
  ~Connection() override { server_->Unregister(this); }

  void Start() {
    server_->Register(this, this->weak_from_this());
    asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->Begin(); });
  }

  void OnStop() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      self->stop_ = true;
      if (self->state_ == kIdle || self->state_ == kReading) self->Close();
    });
  }
  void Abort() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->Close(); });
  }

 private:
  void Begin() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      state_ = kReading;
      Lowest().expires_after(std::chrono::seconds(kHeadTimeoutSeconds));
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (ec) return self->Close();
                                self->WaitForRequest();
                              });
    } else {
      WaitForRequest();
    }
  }

  enum State { kIdle, kReading, kInHandler, kWriting, kClosing };

  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }

  void Close() {
    state_ = kClosing;
    beast::error_code ec;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    Lowest().close();
  }

  // Waits for the first byte of the next request: an idle connection ends
  // after the idle time.
  void WaitForRequest() {
    if (stop_) return Close();
    state_ = kIdle;
    head_parser_.reset();
    if (buffer_.size() > 0) return ReadHead();  // pipelined: already here
    Lowest().expires_after(std::chrono::seconds(kIdleTimeoutSeconds));
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              self->ReadHead();
                            });
  }

  // Reads until the head is complete, kMaxHeadBytes at most, within the
  // head's deadline; the head is then parsed from the buffer whole, so a
  // refusal can name what is wrong in it.
  void ReadHead() {
    if (stop_) return Close();
    if (state_ != kReading) {
      state_ = kReading;
      Lowest().expires_after(std::chrono::seconds(kHeadTimeoutSeconds));
    }
    const std::string_view data = Buffered();
    size_t end = data.find("\r\n\r\n");
    if (end != std::string_view::npos) return ParseHead(end + 4);
    if (data.size() >= kMaxHeadBytes) return RefuseLongHead(data);
    // The deadline set above runs on: it is the whole head's.
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              self->ReadHead();
                            });
  }

  // 414 when the request line alone is over the limit, else 431.
  void RefuseLongHead(std::string_view data) {
    started_ = Clock::now();
    method_ = "-";
    note_ = CallNote();
    bool line = data.substr(0, kMaxHeadBytes).find("\r\n") == std::string_view::npos;
    Send(line ? FaultAnswer(414) : FaultAnswer(431), true);
  }

  std::string_view Buffered() const {
    auto data = buffer_.data();
    return std::string_view(static_cast<const char*>(data.data()), data.size());
  }

  void ParseHead(size_t size) {
    api_path_ = false;
    const std::string_view raw = Buffered().substr(0, size);
    if (size > kMaxHeadBytes) return RefuseLongHead(raw);
    started_ = Clock::now();
    method_ = "-";
    note_ = CallNote();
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
      return Send(FaultAnswer(status, message), true);
    }
    buffer_.consume(used);
    const auto& req = head_parser_->get();
    RequestHead head;
    head.method = std::string(req.method_string());
    head.target = std::string(req.target());
    for (const auto& field : req) {
      head.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    method_ = ForLog(head.method);
    api_path_ = TargetPath(head.target) == kApiPath;
    keep_alive_ = req.keep_alive();
    Verdict verdict = ScreenRequest(head, server_->config.limits, *server_->config.token);
    if (!verdict.go_on) return Send(std::move(verdict.refusal), verdict.refusal.close);
    close_after_ = verdict.close_after;
    if (verdict.route.kind == Route::kAsset) {
      HttpAnswer answer;
      answer.content_type = std::string(verdict.route.asset->content_type);
      answer.body = AnswerText(verdict.route.asset->body);
      return Send(std::move(answer), close_after_);
    }
    if (head.method != "POST") {
      return Dispatch(false, std::string(), std::string(TargetQuery(head.target)),
                      ContentCoding::kIdentity);
    }
    if (verdict.framing == Verdict::kNoBody) {
      return Dispatch(true, std::string(), std::string(), verdict.coding);
    }
    coding_ = verdict.coding;
    if (verdict.expect_continue) {
      Lowest().expires_after(std::chrono::seconds(kWriteTimeoutSeconds));
      asio::async_write(stream_, asio::buffer(kContinue, sizeof kContinue - 1),
                        [self = this->shared_from_this()](beast::error_code ec, size_t) {
                          if (ec) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    body_parser_.emplace(std::move(*head_parser_));
    head_parser_.reset();
    body_parser_->body_limit(server_->config.limits.max_body);
    Lowest().expires_after(std::chrono::seconds(kBodyTimeoutSeconds));
    http::async_read(
        stream_, buffer_, *body_parser_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnBody(ec); });
  }

  void OnBody(beast::error_code ec) {
    if (ec == http::error::body_limit) return Send(FaultAnswer(413), true);
    if (ec == beast::error::timeout || ec == asio::error::operation_aborted) return Close();
    if (ec) return Send(FaultAnswer(400, "request body could not be read"), true);
    std::string body = std::move(body_parser_->get().body());
    body_parser_.reset();
    Dispatch(true, std::move(body), std::string(), coding_);
  }

  // Runs the call through the gate: here and now when a slot is free
  // (the answer is written before the slot is given back), or queued for
  // the next thread that ends a handler, or refused with 503.
  void Dispatch(bool is_post, std::string body, std::string query, ContentCoding coding) {
    state_ = kInHandler;
    HandlerGate& gate = server_->gate;
    const uint64_t key = AnswerBudget::RequestKey(is_post, is_post ? body : query);
    const size_t cost = server_->budget.Estimate(key);
    const HandlerGate::Admission admission = gate.Enter(cost, [&]() -> std::function<void()> {
      return [self = this->shared_from_this(), is_post, body = std::move(body),
              query = std::move(query), coding, key, cost]() {
        CallNote note;
        HttpAnswer answer = self->Answer(is_post, body, query, coding, key, cost, &note);
        asio::post(self->stream_.get_executor(),
                   [self, answer = std::move(answer), note = std::move(note)]() mutable {
                     self->note_ = std::move(note);
                     self->Send(std::move(answer), self->close_after_);
                   });
      };
    });
    if (admission == HandlerGate::kQueued) return;
    if (admission == HandlerGate::kRefused) {
      HttpAnswer busy = FaultAnswer(503);
      busy.api = true;
      busy.headers.emplace_back("Retry-After", std::to_string(kRetryAfterSeconds));
      return Send(std::move(busy), close_after_);
    }
    CallNote note;
    HttpAnswer answer = Answer(is_post, body, query, coding, key, cost, &note);
    note_ = std::move(note);
    Send(std::move(answer), close_after_);
    gate.Leave();  // waiting calls start on other threads
  }

  // The answer to a screened /webapi call: its body decoded, then the
  // module's (or the configured responder's) answer.
  // `cost` of the budget, taken at admission, becomes the answer's charge.
  HttpAnswer Answer(bool is_post, const std::string& body, std::string_view query,
                    ContentCoding coding, uint64_t key, size_t cost, CallNote* note) const {
    const ListenerConfig& config = server_->config;
    AnswerBudget::Charge charge(&server_->budget, cost);
    HttpAnswer answer;
    std::string decoded;
    Decoded d = coding == ContentCoding::kIdentity
                    ? Decoded::kOk
                    : DecodeBodyCoding(coding, body, config.limits.max_body, &decoded);
    if (d == Decoded::kTooLarge) {
      answer = FaultAnswer(413);
    } else if (d == Decoded::kInvalid) {
      answer = FaultAnswer(400, "request body could not be decoded");
    } else {
      const std::string& text = coding == ContentCoding::kIdentity ? body : decoded;
      answer = config.responder ? config.responder(is_post, text, query, note)
                                : AnswerApiRequest(*config.loader, is_post, text, query, note);
    }
    answer.api = true;
    charge.Settle(key, answer.body.size(), answer.body.capacity());
    answer.charge = std::move(charge);
    return answer;
  }

  void Send(HttpAnswer answer, bool close) {
    if (state_ == kClosing) return;
    state_ = kWriting;
    close = close || answer.close || !keep_alive_ || stop_;
    LogAccess(answer.status);
    WriteHead(answer, close);
    body_ = std::move(answer.body);
    charge_ = std::move(answer.charge);
    closing_after_write_ = close;
    // The head and the body's blocks as they are, in one write.
    out_.clear();
    out_.emplace_back(head_.data(), head_.size());
    for (const AnswerText::Block& block : body_.blocks())
      out_.emplace_back(block.data(), block.size());
    Lowest().expires_after(std::chrono::seconds(kWriteTimeoutSeconds));
    asio::async_write(stream_, out_,
                      [self = this->shared_from_this()](beast::error_code ec, size_t) {
                        self->out_.clear();
                        self->body_.clear();  // an answer may be megabytes
                        self->charge_.Reset();
                        if (ec) return self->Close();
                        if (self->closing_after_write_) return self->Linger();
                        self->keep_alive_ = true;
                        self->close_after_ = false;
                        self->WaitForRequest();
                      });
  }

  // The answer's head as the HTTP library would write it, field for field
  // in the same order; written here, in one buffer, because building the
  // library's field list and running its serializer cost more than the
  // rest of a small answer's way out.
  void WriteHead(const HttpAnswer& answer, bool close) {
    head_.clear();
    head_ += "HTTP/1.1 ";
    head_ += std::to_string(answer.status);
    head_ += ' ';
    const auto reason = http::obsolete_reason(http::int_to_status(answer.status));
    head_.append(reason.data(), reason.size());
    AddField("Content-Type", answer.content_type);
    for (const auto& h : SecurityHeaders()) AddField(h.first, h.second);
    if (answer.api || api_path_) AddField("Cache-Control", "no-store");
    for (const auto& h : answer.headers) AddField(h.first, h.second);
    if (close) AddField("Connection", "close");
    AddField("Content-Length", std::to_string(answer.body.size()));
    head_ += "\r\n\r\n";
  }

  void AddField(std::string_view name, std::string_view value) {
    head_ += "\r\n";
    head_.append(name.data(), name.size());
    head_ += ": ";
    head_.append(value.data(), value.size());
  }

  // Ends the connection after an answer without a reset: the sending
  // side is shut, then what the client still sends is read and dropped,
  // a second and a MiB at most.
  void Linger() {
    state_ = kClosing;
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

  void LogAccess(int status) {
    char took[32] = "-";
    if (started_ != Clock::time_point()) {
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
      snprintf(took, sizeof took, "%.1fms", ms);
    }
    std::string line;
    line.reserve(64 + method_.size() + peer_.size() + note_.call.size() + note_.outcome.size());
    line += "access ";
    line += method_;
    line += ' ';
    line += peer_;
    line += ' ';
    line += note_.call;
    line += " -> ";
    line += std::to_string(status);
    line += ' ';
    line += note_.outcome;
    line += ' ';
    line += took;
    server_->config.log->Write(line);
  }

  HttpListener::Impl* server_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> head_parser_;
  std::optional<http::request_parser<http::string_body>> body_parser_;
  std::string head_;  // of the answer being written
  AnswerText body_;
  AnswerBudget::Charge charge_;          // body_'s answer memory
  std::vector<asio::const_buffer> out_;  // head_ and body_'s blocks, being written
  State state_ = kIdle;
  bool stop_ = false;
  bool keep_alive_ = true;
  bool close_after_ = false;
  bool closing_after_write_ = false;
  bool api_path_ = false;  // the request being answered is for /webapi
  ContentCoding coding_ = ContentCoding::kIdentity;
  std::string peer_;
  std::string method_ = "-";
  CallNote note_;
  Clock::time_point started_;
  Clock::time_point linger_deadline_;
  size_t lingered_ = 0;
};

}  // namespace

void HttpListener::Impl::Accept() {
  acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
    if (Stopping()) return;
    if (ec) {
      // Out of descriptors (or another passing fault): try again shortly
      // rather than spin.
      retry.expires_after(kAcceptRetry);
      retry.async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec && !Stopping()) Accept();
      });
      return;
    }
    size_t open;
    {
      std::lock_guard<std::mutex> lock(mu);
      open = live.size();
    }
    if (open >= config.max_connections) {
      beast::error_code ignored;
      socket.close(ignored);  // over the cap: refused at once
    } else {
      socket.set_option(tcp::no_delay(true), ec);  // answers are small
      if (config.tls != nullptr) {
        std::make_shared<Connection<TlsStream>>(this, std::move(socket), *config.tls)->Start();
      } else {
        std::make_shared<Connection<PlainStream>>(this, std::move(socket))->Start();
      }
    }
    Accept();
  });
}

std::vector<std::shared_ptr<ConnectionBase>> HttpListener::Impl::LiveConnections() {
  std::vector<std::shared_ptr<ConnectionBase>> conns;
  std::lock_guard<std::mutex> lock(mu);
  for (auto& entry : live) {
    if (auto c = entry.second.lock()) conns.push_back(std::move(c));
  }
  return conns;
}

void HttpListener::Impl::BeginStop() {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (stopping) return;
    stopping = true;
  }
  beast::error_code ec;
  acceptor.close(ec);
  retry.cancel();
  quiet_timer.cancel();
  for (auto& c : LiveConnections()) c->OnStop();
  grace_timer.expires_after(std::chrono::seconds(kStopGraceSeconds));
  grace_timer.async_wait([this](beast::error_code wait_ec) {
    if (wait_ec) return;  // every connection ended in time
    for (auto& c : LiveConnections()) c->Abort();
    EndStop(true);
  });
  std::lock_guard<std::mutex> lock(mu);
  EndStopWhenIdle();
}

// On the strand: the stop is over, because the last connection ended or
// the grace time ran out. Handlers still running are not waited for.
void HttpListener::Impl::EndStop(bool out_of_time) {
  {
    std::lock_guard<std::mutex> lock(run_mu);
    if (stopped) return;
    stopped = true;
    grace_over = out_of_time;
  }
  grace_timer.cancel();
  run_cv.notify_all();
  io.stop();
}

HttpListener::HttpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpListener::~HttpListener() = default;

std::unique_ptr<HttpListener> HttpListener::Open(const ListenerConfig& config,
                                                 const std::string& host, int port,
                                                 std::string* error) {
  auto impl = std::make_unique<Impl>(config);
  const std::string where = host + ":" + std::to_string(port);
  beast::error_code ec;
  tcp::resolver resolver(impl->io);
  auto results = resolver.resolve(host, std::to_string(port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    *error = "cannot listen on " + where + ": " + (ec ? ec.message() : "no address");
    return nullptr;
  }
  tcp::endpoint endpoint = results.begin()->endpoint();
  if (!endpoint.address().is_loopback() && config.tls == nullptr && !config.insecure_http) {
    *error = "refusing plain HTTP on " + where +
             ", which is not a loopback address: give --tls-cert and --tls-key, or "
             "--insecure-http to serve it unencrypted anyway";
    return nullptr;
  }
  tcp::acceptor& acceptor = impl->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "cannot listen on " + where + ": " + ec.message();
    return nullptr;
  }
  return std::unique_ptr<HttpListener>(new HttpListener(std::move(impl)));
}

int HttpListener::port() const { return impl_->acceptor.local_endpoint().port(); }

bool HttpListener::Run() {
  Impl& impl = *impl_;
  impl.Accept();
  std::vector<std::thread> threads;
  for (size_t i = 0; i < impl.threads; ++i) {
    threads.emplace_back([&impl] {
      impl.io.run();
      std::lock_guard<std::mutex> lock(impl.run_mu);
      ++impl.exited;
      impl.run_cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> lock(impl.run_mu);
  impl.run_cv.wait(lock, [&impl] { return impl.stopped || impl.exited == impl.threads; });
  // Threads leave as soon as their step ends; one in a handler after the
  // grace time is not waited for.
  const auto leave = impl.grace_over ? std::chrono::milliseconds(200) : std::chrono::seconds(2);
  const bool all =
      impl.run_cv.wait_for(lock, leave, [&impl] { return impl.exited == impl.threads; });
  lock.unlock();
  for (std::thread& t : threads) {
    if (all) {
      t.join();
    } else {
      t.detach();
    }
  }
  return all;
}

void HttpListener::Stop() {
  asio::post(impl_->strand, [impl = impl_.get()] { impl->BeginStop(); });
}

}  // namespace webapi_host

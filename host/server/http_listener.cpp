// Accepting, the stop, and the listener's threads.
#include "host/server/http_listener.h"

#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "host/api/api_request.h"
#include "host/core/free_memory.h"
#include "host/core/server_limits.h"
#include "host/core/server_stats.h"
#include "host/ops/attack_summary.h"
#include "host/ops/log_sink.h"
#include "host/server/answer_budget.h"
#include "host/server/connection.h"
#include "host/server/connection_shedding.h"
#include "host/server/handler_gate.h"
#include "host/server/peer_address.h"
#include "host/server/peer_rate.h"
#include "host/server/peer_tally.h"
#include "host/server/request_tally.h"
#include "host/server/shed_queue.h"

namespace webapi_host {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// Connections taken from the queue in one turn of the acceptor.
constexpr size_t kAcceptsPerTurn = 64;
// How long no large answer is charged or given back before the threads
// give back their free memory.
constexpr auto kQuietTime = std::chrono::milliseconds(kGiveBackQuietMs);

// The log names this many of the peers refused most (over their rate; at
// the cap or over their share, or shed there).
constexpr size_t kTopPeers = 3;

// Refuses an accepted connection: reset, so that nothing of it stays in
// the kernel (no TIME_WAIT), then closed. Asio's accept would register a
// socket (and a strand) for it first, which is most of a refusal's cost.
void Refuse(int fd) {
  const linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
}

// A peer's key for its share of the cap and its rate; `local`: the host's
// IPv6 prefixes.
PeerKey KeyOf(const asio::ip::address& address, const std::vector<Ipv6Prefix>& local) {
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    return PeerKeyOf(bytes.data(), bytes.size());
  }
  const auto bytes = address.to_v6().to_bytes();
  return PeerKeyOf(bytes.data(), bytes.size(), local);
}

}  // namespace

// The listener's state. The acceptor and the stop's timers run on
// `strand`; `live`, the stop's state and the count of threads out are
// shared with the connections' strands and Run under `mu`.
//
// The stop is one state that only moves forward: serving, stopping (no
// more accepting; connections end or finish their answer), over (the last
// connection ended, or the grace time ran out), torn down.
//
// Lifetime, by construction rather than by the order of the members:
// - Every I/O thread holds a reference to the Impl, so the Impl, and the
//   io_context in it, outlive every thread that runs a step or a handler
//   for it, even one left running after the stop's grace time.
// - A connection is held only by the io_context's pending operations, by
//   the gate's queue, or by a thread running its handler; it holds a plain
//   pointer to the Impl.
// - Teardown() ends every connection while everything they use is alive:
//   it drops the gate's queue, closes the acceptor and the timers, closes
//   every connection and runs the io_context until nothing is pending. Run
//   calls it once every thread is out; else the destructor does, once the
//   last thread has let go. Of the members only the acceptor and the
//   timers still need the io_context when they go (declared after it,
//   they go first), and they hold nothing of the connections.
struct HttpListener::Impl final : ConnectionRegistry {
  explicit Impl(const ListenerConfig& c)
      : config(c),
        budget(c.limits.answer_memory_mib << 20, &stats),
        gate(c.limits.handlers, c.limits.max_queue, &budget,
             [this](HandlerGate::Task task) { asio::post(io, std::move(task)); }),
        threads(c.limits.handlers + 1),
        io(static_cast<int>(threads)),
        strand(asio::make_strand(io)),
        acceptor(strand),
        grace_timer(strand),
        retry(strand),
        quiet_timer(strand),
        summary_timer(strand),
        peers(c.limits.max_connections),
        rates(c.limits.peer_rate, c.limits.peer_rate * kPeerBurstPerRate),
        summary(stats, SteadyMillis()),
        requests(SteadyMillis()) {
    budget.SetOnRelease([this] { gate.Wake(); });
    budget.SetOnQuiet(kLargeAnswerBytes, [this] { asio::post(strand, [this] { AwaitQuiet(); }); });
    context.limits = config.limits;
    context.token = config.token;
    context.read_token = config.read_token;
    context.metrics = config.metrics;
    context.audit = config.audit;
    if (config.responder) {
      context.answer = [responder = config.responder](bool is_post, const std::string& body,
                                                      std::string_view query, const CallContext&,
                                                      CallNote* note) {
        return responder(is_post, body, query, note);
      };
    } else {
      context.answer = [caller = config.caller](bool is_post, const std::string& body,
                                                std::string_view query, const CallContext& ctx,
                                                CallNote* note) {
        return AnswerApiRequest(*caller, is_post, body, query, note, ctx);
      };
    }
    context.gate = &gate;
    context.budget = &budget;
    context.stats = &stats;
    context.log = config.log;
    context.requests = &requests;
    context.registry = this;
    context.shed = &shed;
  }
  ~Impl() { Teardown(); }

  // Accepting: each connection queued is taken as a bare descriptor, and
  // only one let in becomes a socket of the io_context (registered, on a
  // strand of its own); one refused is reset and closed at once.
  void Accept();
  void RetryAccept();
  void OnAccepted(int fd, const asio::ip::address& address);
  // On the strand: once no large answer was charged or given back for
  // kQuietTime, every thread gives its free memory back (free_memory.h).
  void AwaitQuiet() {
    const uint64_t seen = budget.large_activity();
    quiet_timer.expires_after(kQuietTime);
    quiet_timer.async_wait([this, seen](boost::system::error_code ec) {
      if (ec) return;
      if (budget.large_activity() != seen || budget.charged() >= kLargeAnswerBytes) {
        return AwaitQuiet();
      }
      SweepThreads(threads, [this](HandlerGate::Task task) { asio::post(io, std::move(task)); });
    });
  }
  // With `mu` held: whether a connection from `peer` is let in, by
  // shedding one when the cap is reached; *victim is then the one to close.
  enum Admission { kAdmitted, kAtCap, kOverShare };
  Admission Admit(const PeerKey& peer, std::shared_ptr<ConnectionBase>* victim, ShedReason* reason);
  // Every kIntervalSeconds (and once at the stop): the summary's lines.
  void Summarise();
  void ScheduleSummary();
  void BeginStop();
  void EndStop(bool out_of_time);
  // With no thread in io.run() or in a handler: ends what is left (see
  // above). Once only.
  void Teardown();
  std::vector<std::shared_ptr<ConnectionBase>> LiveConnections();
  void Register(ConnectionBase* c, std::weak_ptr<ConnectionBase> w) override {
    std::lock_guard<std::mutex> lock(mu);
    live.emplace(c, Live{std::move(w)});
    stats.Add(stats.accepted);
    stats.Add(stats.open, 1);
    peers.Add(c->peer);
  }
  void Unregister(ConnectionBase* c) override {
    std::lock_guard<std::mutex> lock(mu);
    auto it = live.find(c);
    if (it != live.end()) {
      if (it->second.shed_marked) --shedding;
      live.erase(it);
    }
    shed.Remove(&c->shed_entry);
    stats.Add(stats.open, -1);
    peers.Remove(c->peer);
    EndStopWhenIdle();
  }
  void ShedDeclined(ConnectionBase* c) override {
    std::lock_guard<std::mutex> lock(mu);
    auto it = live.find(c);
    if (it != live.end() && it->second.shed_marked) {
      it->second.shed_marked = false;
      --shedding;
    }
    shed.Decline(&c->shed_entry);
  }
  // With `mu` held: once stopping and no connection is left, the stop is
  // over.
  void EndStopWhenIdle() {
    if (stop == StopState::kStopping && live.empty()) {
      asio::post(strand, [this] { EndStop(false); });
    }
  }
  bool Stopping() {
    std::lock_guard<std::mutex> lock(mu);
    return stop != StopState::kServing;
  }
  // With `mu` held: Run may go on to let the threads leave.
  bool RunMayEnd() const { return stop >= StopState::kOver || exited == threads; }

  ListenerConfig config;
  ServerStats stats;
  AnswerBudget budget;
  HandlerGate gate;
  ConnectionContext context;  // the connections' view of the above
  const size_t threads;
  std::mutex mu;
  std::condition_variable run_cv;  // with `mu`: the stop is over, or a thread left
  enum class StopState { kServing, kStopping, kOver, kOverOutOfTime, kTornDown };
  StopState stop = StopState::kServing;  // under `mu`
  size_t exited = 0;                     // under `mu`: threads out of io.run()
  // A connection while it lives; `shed_marked`: chosen to make room, not
  // yet gone.
  struct Live {
    std::weak_ptr<ConnectionBase> connection;
    bool shed_marked = false;
  };
  std::unordered_map<ConnectionBase*, Live> live;  // under `mu`
  size_t shedding = 0;                             // under `mu`: how many of `live` are shed_marked
  ShedQueue shed;                                  // the order of `live` at the cap
  asio::io_context io;
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  asio::steady_timer grace_timer;
  asio::steady_timer retry;
  asio::steady_timer quiet_timer;
  asio::steady_timer summary_timer;
  PeerShares peers;          // under `mu`
  PeerRates rates;           // on `strand`
  LocalPrefixes prefixes;    // on `strand`
  PeerTally at_cap;          // on `strand`: refused or shed at the cap, over a share
  tcp protocol = tcp::v4();  // the acceptor's
  AttackSummary summary;     // on `strand`
  RequestTally requests;     // counted by the connections, summarised on `strand`
};

void HttpListener::Impl::Accept() {
  acceptor.async_wait(tcp::acceptor::wait_read, [this](boost::system::error_code ec) {
    if (Stopping()) return;
    if (ec) return RetryAccept();
    // What is queued is taken here, a bounded turn at a time, so that a
    // flood costs one wakeup per turn rather than one per connection.
    for (size_t i = 0; i < kAcceptsPerTurn; ++i) {
      sockaddr_storage from;
      socklen_t size = sizeof from;
      const int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&from), &size,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        // Out of descriptors (or another passing fault): try again
        // shortly rather than spin on a queue that stays full.
        return RetryAccept();
      }
      tcp::endpoint peer;
      memcpy(peer.data(), &from, std::min<size_t>(size, sizeof from));
      peer.resize(size);
      OnAccepted(fd, peer.address());
    }
    Accept();
  });
}

void HttpListener::Impl::RetryAccept() {
  retry.expires_after(kAcceptRetry);
  retry.async_wait([this](boost::system::error_code wait_ec) {
    if (!wait_ec && !Stopping()) Accept();
  });
}

void HttpListener::Impl::OnAccepted(int fd, const asio::ip::address& address) {
  const int64_t now_ms = SteadyMillis();
  const PeerKey peer = KeyOf(address, prefixes.Get(now_ms));
  if (!rates.Allow(peer, now_ms)) {
    Refuse(fd);  // before the cap's lock and any TLS
    stats.Add(stats.refused_over_rate);
    return;
  }
  std::shared_ptr<ConnectionBase> victim;
  ShedReason reason = ShedReason::kOldHead;
  Admission admission;
  {
    std::lock_guard<std::mutex> lock(mu);
    admission = Admit(peer, &victim, &reason);
  }
  if (victim) {
    at_cap.Count(victim->peer);
    victim->Shed(reason);
  }
  if (admission != kAdmitted) {
    at_cap.Count(peer);
    Refuse(fd);
    stats.Add(admission == kAtCap ? stats.refused_at_cap : stats.refused_over_share);
    return;
  }
  boost::system::error_code ec;
  tcp::socket socket(asio::make_strand(io));
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  socket.set_option(tcp::no_delay(true), ec);  // answers are small
  StartConnection(context, std::move(socket), config.tls, peer);
}

HttpListener::Impl::Admission HttpListener::Impl::Admit(const PeerKey& peer,
                                                        std::shared_ptr<ConnectionBase>* victim,
                                                        ShedReason* reason) {
  if (!peers.Allows(peer)) return kOverShare;
  if (live.size() - shedding < config.limits.max_connections) return kAdmitted;
  ShedQueue::Entry* chosen = shed.Choose(SteadyMillis(), reason);
  if (chosen == nullptr) return kAtCap;
  auto* c = static_cast<ConnectionBase*>(const_cast<void*>(chosen->owner()));
  auto it = live.find(c);
  // One that is being destroyed is gone in a moment: room enough.
  if (it != live.end()) *victim = it->second.connection.lock();
  if (*victim) {
    it->second.shed_marked = true;
    ++shedding;
  }
  return kAdmitted;
}

void HttpListener::Impl::ScheduleSummary() {
  summary_timer.expires_after(std::chrono::seconds(AttackSummary::kIntervalSeconds));
  summary_timer.async_wait([this](boost::system::error_code ec) {
    if (ec || Stopping()) return;
    Summarise();
    ScheduleSummary();
  });
}

void HttpListener::Impl::Summarise() {
  TopPeers top;
  for (const auto& entry : rates.Top(kTopPeers)) {
    top.rate.push_back({PeerKeyText(entry.first), entry.second});
  }
  for (const auto& entry : at_cap.Take(kTopPeers)) {
    top.cap.push_back({PeerKeyText(entry.first), entry.second});
  }
  for (const std::string& line : summary.Lines(SteadyMillis(), top)) config.log->Write(line);
  for (const std::string& line : requests.Lines(SteadyMillis(), kTopPeers)) config.log->Write(line);
}

std::vector<std::shared_ptr<ConnectionBase>> HttpListener::Impl::LiveConnections() {
  std::vector<std::shared_ptr<ConnectionBase>> conns;
  std::lock_guard<std::mutex> lock(mu);
  for (auto& entry : live) {
    if (auto c = entry.second.connection.lock()) conns.push_back(std::move(c));
  }
  return conns;
}

void HttpListener::Impl::BeginStop() {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (stop != StopState::kServing) return;
    stop = StopState::kStopping;
  }
  boost::system::error_code ec;
  acceptor.close(ec);
  retry.cancel();
  quiet_timer.cancel();
  summary_timer.cancel();
  for (auto& c : LiveConnections()) c->OnStop();
  grace_timer.expires_after(std::chrono::seconds(kStopGraceSeconds));
  grace_timer.async_wait([this](boost::system::error_code wait_ec) {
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
    std::lock_guard<std::mutex> lock(mu);
    if (stop != StopState::kStopping) return;
    stop = out_of_time ? StopState::kOverOutOfTime : StopState::kOver;
  }
  grace_timer.cancel();
  Summarise();  // what the last interval saw
  // The calls still waiting never run: a thread that finished a handler
  // must not start one after the grace time.
  gate.Close();
  run_cv.notify_all();
  io.stop();
}

void HttpListener::Impl::Teardown() {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (stop == StopState::kTornDown) return;
    stop = StopState::kTornDown;  // an EndStop posted from here on does nothing
  }
  // Charges that connections give back from here on wake nothing.
  budget.SetOnRelease(nullptr);
  budget.SetOnQuiet(0, nullptr);
  gate.Close();  // the waiting calls and their connections end here
  boost::system::error_code ec;
  acceptor.close(ec);
  retry.cancel();
  grace_timer.cancel();
  quiet_timer.cancel();
  summary_timer.cancel();
  for (auto& c : LiveConnections()) c->Abort();
  // Every pending operation now ends at once (aborted), and with the last
  // of them each connection; nothing starts anew.
  io.restart();
  io.run();
}

HttpListener::HttpListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpListener::~HttpListener() = default;

std::unique_ptr<HttpListener> HttpListener::Open(const ListenerConfig& config,
                                                 const std::string& host, int port,
                                                 std::string* error) {
  auto impl = std::make_shared<Impl>(config);
  const std::string where = host + ":" + std::to_string(port);
  boost::system::error_code ec;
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
  impl->protocol = endpoint.protocol();
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.non_blocking(true, ec);  // accept4 in Accept must not wait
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
  impl.ScheduleSummary();
  std::vector<std::thread> threads;
  for (size_t i = 0; i < impl.threads; ++i) {
    // Each thread keeps the Impl alive (see Impl).
    threads.emplace_back([keep = impl_] {
      keep->io.run();
      std::lock_guard<std::mutex> lock(keep->mu);
      ++keep->exited;
      keep->run_cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> lock(impl.mu);
  impl.run_cv.wait(lock, [&impl] { return impl.RunMayEnd(); });
  // Threads leave as soon as their step ends; one in a handler after the
  // grace time is not waited for.
  const bool grace_over = impl.stop == Impl::StopState::kOverOutOfTime;
  const auto leave = grace_over ? std::chrono::milliseconds(200) : std::chrono::seconds(2);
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
  if (all) impl.Teardown();
  return all;
}

void HttpListener::Stop() {
  asio::post(impl_->strand, [impl = impl_.get()] { impl->BeginStop(); });
}

}  // namespace webapi_host

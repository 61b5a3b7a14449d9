// Start, serve, stop.
#include "host/cli/http_server.h"

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <thread>

#include "host/auth/token.h"
#include "host/cli/exit_codes.h"
#include "host/core/number_text.h"
#include "host/http/router.h"
#include "host/ops/audit.h"
#include "host/ops/log_sink.h"
#include "host/ops/metrics.h"
#include "host/ops/readiness.h"
#include "host/server/http_listener.h"
#include "host/server/tls_context.h"

namespace webapi_host {

namespace {

// Descriptors beyond the connections: listener, log pipes, module files.
constexpr rlim_t kSpareDescriptors = 64;

// Lets the process hold the connections it admits.
void RaiseDescriptorLimit(size_t connections) {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t wanted = static_cast<rlim_t>(connections) + kSpareDescriptors;
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < wanted) {
    fprintf(stderr, "webapi-host: warning: only %llu descriptors for %zu connections\n",
            static_cast<unsigned long long>(limit.rlim_cur), connections);
  }
}

// The read-only token, from its own file with the same checks; it must
// differ from the full token (and its file from the full token's).
bool LoadReadToken(const ServeOptions& options, const std::string& token, std::string* read_token,
                   std::string* error) {
  if (options.read_token_file == options.token_file) {
    *error =
        "--read-token-file names the same file as --token-file; give the read-only token a "
        "file of its own";
    return false;
  }
  bool created = false;
  if (!LoadOrCreateToken(options.read_token_file, read_token, &created, error)) return false;
  if (TokensEqual(token, *read_token)) {
    *error = "read-only token file " + options.read_token_file +
             " holds the full token; give it a token of its own (remove the file and the server "
             "creates one)";
    return false;
  }
  printf("read-only token file: %s%s\n", options.read_token_file.c_str(),
         created ? " (created)" : "");
  return true;
}

}  // namespace

bool ParseListen(const std::string& text, std::string* host, int* port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  std::string h = text.substr(0, colon);
  if (h.front() == '[') {
    if (h.size() < 3 || h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string::npos) {
    return false;  // a bare IPv6 address needs brackets
  }
  std::string p = text.substr(colon + 1);
  if (p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
  long long n = 0;
  if (!ParseDecimal(p, 0, 65535, &n)) return false;
  *host = h;
  *port = static_cast<int>(n);
  return true;
}

namespace {

// The full token (created when its file is missing; the file named on
// standard output) and the read-only one when one is asked for; false,
// with the fault on standard error, when either cannot be had.
bool LoadTokens(const ServeOptions& options, std::string* token, std::string* read_token) {
  bool created = false;
  std::string error;
  if (!LoadOrCreateToken(options.token_file, token, &created, &error)) {
    fprintf(stderr, "webapi-host: %s\n", error.c_str());
    return false;
  }
  printf("token file: %s%s\n", options.token_file.c_str(), created ? " (created)" : "");
  SetPageSettings(options.token_file);
  if (!options.read_token_file.empty()) {
    if (!LoadReadToken(options, *token, read_token, &error)) {
      fprintf(stderr, "webapi-host: %s\n", error.c_str());
      return false;
    }
  }
  fflush(stdout);
  return true;
}

// Blocks SIGINT and SIGTERM for this thread and every thread started from
// here on (one thread takes them with sigwait), and ignores SIGPIPE.
sigset_t BlockStopSignals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return stop_signals;
}

// Serves until a stop signal, then ends the audit trail and the log. When
// a handler still runs after the stop's grace time the process ends here
// (_exit), without unloading the module under it.
int ServeUntilSignal(HttpListener* listener, LogSink* log, AuditTrail* audit,
                     const sigset_t& stop_signals) {
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    NotifyStopping();
    log->Write("stopping on signal " + std::to_string(sig));
    listener->Stop();
  });
  const bool all_ended = listener->Run();
  // The listener returns only once stopped: the waiter has run.
  waiter.join();

  if (!all_ended) {
    log->Write("stopped with handlers still running");
    audit->Stop(std::chrono::milliseconds(500));
    log->Stop(std::chrono::seconds(1));
    fflush(stdout);
    _exit(kExitOk);
  }
  audit->Stop(std::chrono::seconds(1));
  if (log->Dropped() > 0) log->Write(std::to_string(log->Dropped()) + " log lines dropped");
  log->Write("stopped");
  log->Stop(std::chrono::seconds(1));
  return kExitOk;
}

}  // namespace

int Serve(const VORN::ModuleLoader& loader, const ServeOptions& options) {
  std::string token;
  std::string read_token;
  if (!LoadTokens(options, &token, &read_token)) return kExitFailure;

  std::string error;
  std::unique_ptr<boost::asio::ssl::context> tls;
  if (!options.tls_cert.empty()) {
    tls = MakeTlsContext(options.tls_cert, options.tls_key, &error);
    if (!tls) {
      fprintf(stderr, "webapi-host: %s\n", error.c_str());
      return kExitFailure;
    }
  }
  RaiseDescriptorLimit(options.limits.max_connections);
  const sigset_t stop_signals = BlockStopSignals();

  // Asked before the log path takes over standard error.
  const bool journal = AuditTrail::StderrIsJournal();
  LogSink log;
  Metrics metrics;
  AuditTrail audit(&log, journal);
  ListenerConfig config;
  config.limits = options.limits;
  config.token = &token;
  config.read_token = read_token.empty() ? nullptr : &read_token;
  config.metrics = &metrics;
  config.audit = &audit;
  config.loader = &loader;
  config.log = &log;
  config.tls = tls.get();
  config.insecure_http = options.insecure_http;
  std::unique_ptr<HttpListener> listener =
      HttpListener::Open(config, options.host, options.port, &error);
  if (!listener) {
    fprintf(stderr, "webapi-host: %s\n", error.c_str());
    return kExitFailure;
  }
  std::string shown =
      options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
  const std::string url = std::string(tls ? "https" : "http") + "://" + shown + ":" +
                          std::to_string(listener->port()) + kApiPath;
  printf("listening on %s\n", url.c_str());
  fflush(stdout);
  if (!log.Start()) fprintf(stderr, "webapi-host: warning: log lines may block\n");
  audit.Start();
  // The listening socket takes connections from here on (the kernel holds
  // them until the threads accept).
  NotifyReady("listening on " + url);
  return ServeUntilSignal(listener.get(), &log, &audit, stop_signals);
}

}  // namespace webapi_host

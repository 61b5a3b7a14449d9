// Start, serve, stop.
#include "host/cli/http_server.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <thread>

#include "host/api/method_caller.h"
#include "host/auth/token.h"
#include "host/cli/exit_codes.h"
#include "host/cli/stop_signals.h"
#include "host/http/router.h"
#include "host/link/registry_client.h"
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

// The token and, when a file is named for it, the read-only token ("" when
// none); false when either cannot be had (message on standard error).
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

// The URL of the API at the address the listener took.
std::string ApiUrl(const ServeOptions& options, int port, bool tls) {
  std::string shown =
      options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
  return std::string(tls ? "https" : "http") + "://" + shown + ":" + std::to_string(port) +
         kApiPath;
}

// After the listener's stop: writes what the audit trail and the log hold
// and ends them. When a handler is still running (`all_ended` false) it is
// not waited for any longer: the process ends here with _exit, without
// unloading the module under it.
void FinishStop(bool all_ended, AuditTrail* audit, LogSink* log) {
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
}

}  // namespace

int Serve(const VORN::ModuleLoader* loader, const ServeOptions& options) {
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
  sigset_t stop_signals = BlockStopSignals();

  // Asked before the log path takes over standard error.
  const bool journal = AuditTrail::StderrIsJournal();
  LogSink log;
  Metrics metrics;
  // Split, the registry process writes the audit lines and this side keeps
  // the ring and shows the registry process's counters.
  std::unique_ptr<AuditTrail> trail =
      loader != nullptr ? std::make_unique<AuditTrail>(&log, journal) : AuditTrail::RingOnly();
  AuditTrail& audit = *trail;
  std::unique_ptr<MethodCaller> caller;
  if (loader != nullptr) {
    caller = std::make_unique<LocalCaller>(*loader);
  } else {
    caller = std::make_unique<RegistryClient>(
        options.registry_socket, std::chrono::seconds(options.limits.registry_timeout_s),
        options.limits.handlers, [&audit](const AuditCounts& c) {
          audit.Mirror(c.journal_lines, c.log_lines, c.journal_failures, c.dropped);
        });
  }
  ListenerConfig config;
  config.limits = options.limits;
  config.token = &token;
  config.read_token = read_token.empty() ? nullptr : &read_token;
  config.metrics = &metrics;
  config.audit = &audit;
  config.caller = caller.get();
  config.log = &log;
  config.tls = tls.get();
  config.insecure_http = options.insecure_http;
  std::unique_ptr<HttpListener> listener =
      HttpListener::Open(config, options.host, options.port, &error);
  if (!listener) {
    fprintf(stderr, "webapi-host: %s\n", error.c_str());
    return kExitFailure;
  }
  const std::string url = ApiUrl(options, listener->port(), tls != nullptr);
  printf("listening on %s\n", url.c_str());
  fflush(stdout);
  if (!log.Start()) fprintf(stderr, "webapi-host: warning: log lines may block\n");
  audit.Start();
  // The listening socket takes connections from here on (the kernel holds
  // them until the threads accept).
  NotifyReady("listening on " + url);

  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    NotifyStopping();
    log.Write("stopping on signal " + std::to_string(sig));
    listener->Stop();
  });
  const bool all_ended = listener->Run();
  // The listener returns only once stopped: the waiter has run.
  waiter.join();
  FinishStop(all_ended, &audit, &log);
  return kExitOk;
}

}  // namespace webapi_host

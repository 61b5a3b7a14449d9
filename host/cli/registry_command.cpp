// Start, serve, stop of the registry process.
#include "host/cli/registry_command.h"

#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "host/api/method_caller.h"
#include "host/cli/exit_codes.h"
#include "host/cli/stop_signals.h"
#include "host/link/registry_service.h"
#include "host/ops/audit.h"
#include "host/ops/log_sink.h"
#include "host/ops/readiness.h"

namespace webapi_host {

namespace {

// The uid and primary gid of `user`; false when there is no such user.
bool LookUpUser(const std::string& user, uid_t* uid, gid_t* gid) {
  // The strings of `entry` live in this buffer and end with it, so only the two numbers are copied
  // out.
  std::vector<char> buffer(16384);
  passwd entry;
  passwd* found = nullptr;
  // getpwnam_r returns 0 for a name it does not find and reports that through a null `found`, so
  // both have to be tested.
  if (getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return false;
  }
  *uid = found->pw_uid;
  *gid = found->pw_gid;
  return true;
}

}  // namespace

// Builds the service from the bottom up (log, audit, caller, service) and takes it down in the
// reverse order, since the service's config points to the other three.
int RunRegistry(const VORN::ModuleLoader& loader, const RegistryOptions& options) {
  RegistryConfig config;
  config.allowed_uids.push_back(geteuid());
  if (!options.client_user.empty()) {
    uid_t uid = 0;
    gid_t gid = 0;
    if (!LookUpUser(options.client_user, &uid, &gid)) {
      fprintf(stderr, "webapi-host: --client-user %s: no such user\n", options.client_user.c_str());
      return kExitFailure;
    }
    config.allowed_uids.push_back(uid);
    config.socket_group = gid;
  }
  // Must come before anything that may start a thread: threads inherit the blocked set, and
  // sigwait below needs the signals blocked everywhere.
  sigset_t stop_signals = BlockStopSignals();

  const bool journal = AuditTrail::StderrIsJournal();
  LogSink log;
  AuditTrail audit(&log, journal);
  LocalCaller caller(loader);
  config.caller = &caller;
  config.audit = &audit;
  config.log = &log;
  std::string error;
  std::unique_ptr<RegistryService> service = RegistryService::Open(config, options.socket, &error);
  if (!service) {
    fprintf(stderr, "webapi-host: %s\n", error.c_str());
    return kExitFailure;
  }
  printf("registry listening on %s\n", service->where().c_str());
  // Standard output is buffered when it is not a terminal; without the flush the line could stay
  // unseen while the service runs.
  fflush(stdout);
  if (!log.Start()) fprintf(stderr, "webapi-host: warning: log lines may block\n");
  audit.Start();
  NotifyReady("registry listening on " + service->where());

  // Turns the first stop signal into an ordinary call on an ordinary thread, where logging and
  // Stop are allowed, unlike in a signal handler.
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    NotifyStopping();
    log.Write("registry stopping on signal " + std::to_string(sig));
    service->Stop();
  });
  service->Run();
  // The waiter uses `service` and `log`, so it has to finish before either is taken down.
  waiter.join();
  service.reset();
  audit.Stop(std::chrono::seconds(1));
  // The last line is written before the log is stopped, and the audit trail, which was given this
  // log, is stopped before both.
  log.Write("registry stopped");
  log.Stop(std::chrono::seconds(1));
  return kExitOk;
}

}  // namespace webapi_host

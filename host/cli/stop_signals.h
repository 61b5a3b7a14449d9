// The stop signals of a long-running subcommand (serve, registry): SIGINT
// and SIGTERM blocked in every thread, to be taken by one with sigwait, and
// SIGPIPE ignored (a peer that went away is an error of its write).
//
// Thread-safety: BlockStopSignals is called once, from the main thread,
// before any other thread is started, so that each inherits the set.
#ifndef VORN_HOST_CLI_STOP_SIGNALS_H_
#define VORN_HOST_CLI_STOP_SIGNALS_H_

#include <signal.h>

namespace webapi_host {

// Blocks SIGINT and SIGTERM, which it returns, and ignores SIGPIPE.
sigset_t BlockStopSignals();

}  // namespace webapi_host

#endif  // VORN_HOST_CLI_STOP_SIGNALS_H_

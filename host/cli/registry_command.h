// `webapi-host registry`: the registry process of a split host, put
// together: the loaded modules behind a LocalCaller, the audit trail that
// writes every delete's line (the journal when standard error is the
// journal's stream, else standard error), and the service on its unix
// socket (registry_service.h). The peers that may call are its own user and
// `--client-user`'s; a socket it makes is in that user's group.
//
// SIGINT and SIGTERM stop it: no new connection is taken, the calls
// running are answered, then it returns 0; 2 when it cannot start.
//
// Thread-safety: called once, from the main thread, before any other
// thread is started.
#ifndef VORN_HOST_REGISTRY_COMMAND_H_
#define VORN_HOST_REGISTRY_COMMAND_H_

#include "host/cli/serve_options.h"
#include "platform/webapi/module_loader.h"

namespace webapi_host {

int RunRegistry(const VORN::ModuleLoader& loader, const RegistryOptions& options);

}  // namespace webapi_host

#endif  // VORN_HOST_REGISTRY_COMMAND_H_

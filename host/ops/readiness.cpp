// sd_notify's two messages.
#include "host/ops/readiness.h"

#include <systemd/sd-daemon.h>

namespace webapi_host {

void NotifyReady(const std::string& status) {
  // A failure to notify is not the server's: the manager then times the
  // start out itself.
  sd_notifyf(0, "READY=1\nSTATUS=%s", status.c_str());
}

void NotifyStopping() { sd_notify(0, "STOPPING=1"); }

}  // namespace webapi_host

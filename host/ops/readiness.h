// Readiness for the service manager: when the host runs as a systemd
// service of Type=notify (NOTIFY_SOCKET is set), "READY=1" once every
// listener is open and "STOPPING=1" as a stop begins; with no
// NOTIFY_SOCKET, nothing is sent. libsystemd's sd_notify does the
// sending (a datagram to the manager's socket).
//
// Thread-safety: any thread.
#ifndef VORN_HOST_READINESS_H_
#define VORN_HOST_READINESS_H_

#include <string>

namespace webapi_host {

// `status` is shown by `systemctl status` (STATUS=).
void NotifyReady(const std::string& status);
void NotifyStopping();

}  // namespace webapi_host

#endif  // VORN_HOST_READINESS_H_

// The audit record of one call once its result is known: every "delete"
// that reached a module's handler, or that the read-only token was refused,
// goes to the audit trail (audit.h) with the HTTP status its answer has:
// 200 with success or error:N, 403 refused:read-only, 500 failed (the
// handler threw or gave no answer), 502 failed (the link to the registry
// process broke mid-call: whether it ran is unknown, and the registry
// process audits it if it did). A call that no module answers, or that
// never reached the registry process, is not audited.
//
// The same for the host in one process, the network side (its ring of
// recent unpairings) and the registry process (its audit lines).
//
// Thread-safety: from any thread, as AuditTrail::Record.
#ifndef VORN_HOST_CALL_AUDIT_H_
#define VORN_HOST_CALL_AUDIT_H_

#include "host/api/api_call.h"
#include "host/api/method_caller.h"

namespace webapi_host {

class AuditTrail;

// The HTTP status of a call's answer (0: the call is not audited) and the
// audit's outcome word.
int AuditedStatus(const CallResult& result, std::string* outcome);

// Records `request` with `result` in `audit` (nullptr: none) when audited.
void AuditCall(AuditTrail* audit, const CallRequest& request, const CallResult& result);

}  // namespace webapi_host

#endif  // VORN_HOST_CALL_AUDIT_H_

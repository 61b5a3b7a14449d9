// The audit record of a call.
#include "host/api/call_audit.h"

#include "host/api/api_request.h"
#include "host/ops/audit.h"

namespace webapi_host {

// Maps a call's result to an HTTP status and an outcome word, and records calls of the method
// "delete" with them. AuditCall asks AuditedStatus first and records nothing when the status is 0.
int AuditedStatus(const CallResult& result, std::string* outcome) {
  switch (result.kind) {
    case CallResult::kAnswered:
      *outcome = result.success ? "success" : "error:" + std::to_string(result.code);
      return 200;
    case CallResult::kRefused:
      *outcome = "refused:read-only";
      return 403;
    case CallResult::kNoAnswer:
    case CallResult::kHandlerFailed:
      *outcome = "failed";
      return 500;
    case CallResult::kBroken:
      *outcome = "failed";
      return 502;
    case CallResult::kNotFound:
    case CallResult::kUnavailable:
      break;
  }
  return 0;
}

void AuditCall(AuditTrail* audit, const CallRequest& request, const CallResult& result) {
  if (audit == nullptr || request.method != "delete") return;
  AuditRecord record;
  const int status = AuditedStatus(result, &record.outcome);
  if (status == 0) return;
  record.peer = request.peer;
  record.access = request.access;
  record.api = ForLog(request.api) + "/" + std::to_string(request.version);
  record.status = status;
  // An absent id gives nullptr, while an id sent as JSON null gives a pointer to a null value.
  // Both pointers lead into request, which must stay alive during Record.
  record.id = request.params.isMember("id") ? &request.params["id"] : nullptr;
  record.id_type = request.params.isMember("id_type") ? &request.params["id_type"] : nullptr;
  audit->Record(record);
}

}  // namespace webapi_host

// Method delete: unpairs shares, or every share of clients, in the pairing
// registry; while the registry is still in the single-source layout it
// converts it to the multi-source layout instead and unpairs nothing.
//
// Behaviour worth knowing:
//  - Every id is processed in order, also after one has failed, and what
//    earlier ids changed stays; but the call is then answered with the first
//    non-zero code that an id met, never with success. A failed conversion is
//    answered with its code; a successful one with a null success.
//  - The conversion runs under one hold of the registry semaphore: it reads
//    "PairedClientInfo", decides the layout again from what it read (already
//    multi-source: nothing is written), adds the client section and rewrites
//    "PairedClientInfo". A concurrent writer that also takes the semaphore
//    can therefore never lose a change of "PairedClientInfo", and two deletes
//    converting at once never make a client section named after the marker.
//    AddClientIdSection and SetPairedClientInfo run under that hold (the
//    semaphore is not re-entrant) and take no lock themselves.
//  - Setting the two markers in the hash is checked: when either store
//    fails, the conversion stops with 712 before "PairedClientInfo" is
//    rewritten, so a half-marked section (which would make the next
//    conversion store the marker as the client's display name) is never
//    written. The client section added just before stays, as it does when
//    the rewrite itself fails; the next delete converts again.
//  - "sync_share" with a share that the registry does not hold writes
//    nothing (the library's single-value write reports 0 for a missing
//    section) and counts as done; "CompleteID" is then not written either.
//    The same holds for a matching share section that is gone by the time
//    its "RunningID" is written. A share name that no section name can hold
//    (a NUL byte, "[", "]", CR or LF) names no share either: nothing is
//    opened or written, nothing is logged, and it counts as done.
//  - Unpairing a client reads every share section first and then writes the
//    matching ones, all under one hold of the semaphore. The section list
//    (and the enumerated version of the file it keeps alive) is freed before
//    the first write, so the walk holds one version of the registry, not one
//    per write. When a share section cannot be read, the matching shares
//    before it are still unpaired, those after it are not, and the call
//    answers 709 (or 710 when one of those writes failed first).
//  - A registry without a "PairedClientInfo" section cannot be read as that
//    section, so its layout is left undecided and the call is answered with
//    709, writing nothing: the registry is not in a state this module
//    recognises, and guessing a layout for it would write on a guess.
//    The conversion reads the section again under the semaphore; a failure of
//    that read (the section went away since the layout test) is 709 as well.
//  - A client section that already exists when the conversion adds it (left
//    by a conversion whose rewrite of "PairedClientInfo" failed) gets its
//    "ServerName" set, keeps its other keys, and the conversion goes on.
//  - Since the layout is decided under the semaphore, a "PairedClientInfo"
//    without "clientID" never reaches AddClientIdSection; its 711 for a
//    missing "clientID" stays as a guard.
//  - When the section name of the new client section cannot be formatted
//    (VLIBCStrGet returns null, which only happens when memory is short),
//    the conversion stops with 403 and writes nothing.
//  - A lock of the semaphore that fails (the semaphore was removed while
//    the call waited for it) is answered with 704, logged, and nothing is
//    written. So is a lock that another writer holds past the library's
//    lock bound (the host's --lock-wait): its log line says that the
//    registry is locked by another writer. The results of unlocking and
//    closing are not read.
//  - Each hold of the semaphore is one write group of the library: the
//    writes of one id's unpairing, and the conversion's two writes, reach
//    the registry as one replacement, made before the semaphore is
//    released, so a crash leaves all of them or none. A failure that ends
//    the work early (a share section that cannot be read, a write refused)
//    still commits the writes made before it, as when each write was a
//    replacement of its own. The result of the commit is read: when it
//    fails, nothing of the group is in the registry, and the id is answered
//    710 with the write's log line (197 for a share, 240 for a client), the
//    conversion 708 with line 62 (its add of the client section is what did
//    not happen), unless an earlier failure of the same hold is the answer.
//
// Thread-safety: keeps no state; calls may run concurrently in any number of
// threads and processes. Writes are serialised by the registry semaphore.
#include <cstring>
#include <string>
#include <vector>

#include <json/json.h>

#include "common/errors.h"
#include "common/params.h"
#include "common/tev_log.h"
#include "common/tev_util.h"
#include "module/pair_api.h"
#include "platform/vlibc.h"
#include "platform/webapi.h"
#include "registry/registry.h"
#include "registry/registry_scan.h"
#include "registry/vlibc_guard.h"

namespace {

namespace reg = VORN_TEV::registry;
using VORN_TEV::HashGuard;
using VORN_TEV::RegistryScan;
using VORN_TEV::SemHandle;
using VORN_TEV::SemLock;
using VORN_TEV::StrGuard;

constexpr const char kSource[] = "delete";

// Line numbers of this file's failure log lines, as operators know them.
constexpr int kLineNoClientId = 36;
constexpr int kLineNoServerName = 41;
constexpr int kLineAddSection = 62;
constexpr int kLineConvertHashAlloc = 130;
constexpr int kLineConvertSemLock = 133;
constexpr int kLineSemOpen = 187;
constexpr int kLineSemLock = 189;
constexpr char kLockedByOther[] =
    "Failed to lock semaphore: the registry is locked by another writer.";
constexpr int kLineResetShare = 197;
constexpr int kLineHashAlloc = 203;
constexpr int kLineListAlloc = 209;
constexpr int kLineEnum = 215;
constexpr int kLineShareSection = 228;
constexpr int kLineResetClientShare = 240;
constexpr VORN_TEV::ScanLines kClientScanLines = {kLineHashAlloc, kLineListAlloc, kLineEnum,
                                                  kLineShareSection, 0};

// True for the multi-source layout: no "clientID", or the marker.
bool IsMultiSrcClientId(const char* client_id) {
  return client_id == nullptr || std::strcmp(client_id, reg::kMultiSrcMarker) == 0;
}

// Sets is_multi_src from the layout of the registry; leaves it untouched on
// failure. Takes no lock and logs nothing.
int GetMultiSrcSupport(bool& is_multi_src) {
  HashGuard info(reg::kAllocSize);
  if (!info.ok()) return VORN_TEV::kErrOutOfMemory;
  if (VLIBCFileGetSection(reg::kPath, reg::kPairedClientInfo, info.addr()) < 0) {
    return VORN_TEV::kErrReadSection;
  }
  is_multi_src = IsMultiSrcClientId(VLIBCSzHashGetValue(info.get(), reg::kPairedClientId));
  return VORN_TEV::kOk;
}

// True when some section name could hold `share` after "SHARE_": section
// names hold no NUL byte, "[", "]", CR or LF. Cutting a name at a NUL byte
// would even name another share.
bool CanNameShare(const std::string& share) {
  static constexpr char kUnnameable[] = {'\0', '[', ']', '\r', '\n'};
  return share.find_first_of(kUnnameable, 0, sizeof kUnnameable) == std::string::npos;
}

// Empties "RunningID" and then "CompleteID" of one share section. The
// caller holds the semaphore. Returns a negative number when a write failed,
// 0 when the file holds no such section (nothing written), positive when
// both keys were emptied.
int ClearShare(const char* section) {
  const int rc =
      VLIBCFileSetSectionValue(reg::kPath, section, reg::kRunningId, "", reg::kValueLine);
  if (rc <= 0) return rc;
  return VLIBCFileSetSectionValue(reg::kPath, section, reg::kCompleteId, "", reg::kValueLine);
}

// Unpairs the share named `share`. The caller holds the semaphore.
int UnpairShare(const std::string& share) {
  const std::string section = reg::kSharePrefix + share;
  if (ClearShare(section.c_str()) < 0) {
    TEV_LOG_ERR(kSource, kLineResetShare, "Failed to reset share paired info.");
    return VORN_TEV::kErrResetShare;
  }
  return VORN_TEV::kOk;
}

// Commits the group of one id's unpairing. `code` is the work's; a failed
// commit is logged with the write's line and answered 710, unless the work
// already failed.
int CommitUnpair(VORN_TEV::WriteGroup* group, bool is_share, int code) {
  if (group->Commit() >= 0) return code;
  if (code != VORN_TEV::kErrResetShare) {
    TEV_LOG_ERR(kSource, is_share ? kLineResetShare : kLineResetClientShare,
                "Failed to reset share paired info.");
  }
  return code != VORN_TEV::kOk ? code : VORN_TEV::kErrResetShare;
}

// Unpairs every share whose "RunningID" is `client_id`, byte for byte. The
// caller holds the semaphore. The share sections are read first and the
// matching ones written after the scan is released, so the enumerated
// version is not kept alive while each write makes a new one.
int UnpairClient(const std::string& client_id) {
  RegistryScan scan(kSource, kClientScanLines, RegistryScan::kLogLater);
  const int code = scan.Enumerate();
  if (code != VORN_TEV::kOk) return code;
  std::vector<std::string> matched;  // share sections to unpair, in file order
  const int read = scan.ReadShareSections([&](const char* section, const char* running_id) {
    if (running_id != nullptr && client_id == running_id) matched.emplace_back(section);
  });
  scan.Release();

  for (const std::string& section : matched) {
    if (ClearShare(section.c_str()) < 0) {
      TEV_LOG_ERR(kSource, kLineResetClientShare, "Failed to reset share paired info.");
      return VORN_TEV::kErrResetShare;
    }
  }
  // A share section that could not be read ended the walk; the shares
  // before it are unpaired now, and its failure is the answer.
  return read == VORN_TEV::kOk ? VORN_TEV::kOk : scan.LogReadFailure();
}

// Unpairs the share named `id` (id_type "sync_share") or every share of the
// client ID `id`, under one hold of the semaphore.
int ResetSharePairedInfo(const std::string& id, const std::string& id_type) {
  if (id.empty()) return VORN_TEV::kOk;
  const bool is_share = id_type == reg::kIdTypeShare;
  if (is_share && !CanNameShare(id)) return VORN_TEV::kOk;

  SemHandle sem(reg::kSemKey);
  if (!sem.ok()) {
    TEV_LOG_ERR(kSource, kLineSemOpen, "Failed to open semaphore.");
    return VORN_TEV::kErrSemOpen;
  }
  SemLock hold(sem);
  if (!hold.ok()) {
    if (hold.timed_out()) {
      TEV_LOG_ERR(kSource, kLineSemLock, "%s", kLockedByOther);
    } else {
      TEV_LOG_ERR(kSource, kLineSemLock, "Failed to lock semaphore.");
    }
    return VORN_TEV::kErrSemOpen;
  }
  VORN_TEV::WriteGroup group(reg::kPath);
  const int code = is_share ? UnpairShare(id) : UnpairClient(id);
  return CommitUnpair(&group, is_share, code);
}

// Adds "CLIENTID_" + the "clientID" of paired_client_info holding the one
// key "ServerName" = its "serverName". Does not change paired_client_info.
// The caller holds the semaphore.
int AddClientIdSection(VLIBC_SZHASH* paired_client_info) {
  HashGuard client(reg::kAllocSize);
  if (!client.ok()) return VORN_TEV::kErrOutOfMemory;

  const char* client_id = VLIBCSzHashGetValue(paired_client_info, reg::kPairedClientId);
  if (client_id == nullptr) {
    TEV_LOG_ERR(kSource, kLineNoClientId, "Failed to get clientID from hash.");
    return VORN_TEV::kErrPairedInfo;
  }
  const char* server_name = VLIBCSzHashGetValue(paired_client_info, reg::kPairedServerName);
  if (server_name == nullptr) {
    TEV_LOG_ERR(kSource, kLineNoServerName, "Failed to get serverName from hash.");
    return VORN_TEV::kErrPairedInfo;
  }
  if (VLIBCSzHashSetValue(client.addr(), reg::kServerName, server_name) < 0) {
    return VORN_TEV::kErrHashSet;
  }

  const StrGuard section(VLIBCStrGet(reg::kClientSectionFormat, client_id));
  if (section.get() == nullptr) return VORN_TEV::kErrOutOfMemory;

  if (VLIBCFileAddSection(reg::kPath, section.get(), client.get(), 0) < 0) {
    TEV_LOG_ERR(kSource, kLineAddSection, "Failed to add section [%s].", section.get());
    return VORN_TEV::kErrWriteSection;
  }
  return VORN_TEV::kOk;
}

// Rewrites "PairedClientInfo" from the hash, adding it when the file has
// none. The caller holds the semaphore.
int SetPairedClientInfo(VLIBC_SZHASH* paired_client_info) {
  int rc = VLIBCIFileModifySection(reg::kPath, reg::kPairedClientInfo, nullptr, paired_client_info,
                                   1, 0);
  if (rc == 0) rc = VLIBCFileAddSection(reg::kPath, reg::kPairedClientInfo, paired_client_info, 0);
  return rc > 0 ? VORN_TEV::kOk : VORN_TEV::kErrWriteSection;
}

// Converts the single-source layout into the multi-source one, the read of
// "PairedClientInfo" and both writes under one hold of the semaphore.
int ConvertToMultiSrc() {
  HashGuard info(reg::kAllocSize);
  if (!info.ok()) {
    TEV_LOG_ERR(kSource, kLineConvertHashAlloc, "Failed to malloc of hash.");
    return VORN_TEV::kErrOutOfMemory;
  }

  SemHandle sem(reg::kSemKey);
  if (!sem.ok()) return VORN_TEV::kErrSemOpen;
  SemLock hold(sem);
  if (!hold.ok()) {
    if (hold.timed_out()) {
      TEV_LOG_ERR(kSource, kLineConvertSemLock, "%s", kLockedByOther);
    } else {
      TEV_LOG_ERR(kSource, kLineConvertSemLock, "Failed to lock semaphore.");
    }
    return VORN_TEV::kErrSemOpen;
  }

  if (VLIBCFileGetSection(reg::kPath, reg::kPairedClientInfo, info.addr()) < 0) {
    return VORN_TEV::kErrReadSection;
  }
  // Another writer may have converted the registry since the layout test.
  const char* client_id = VLIBCSzHashGetValue(info.get(), reg::kPairedClientId);
  if (IsMultiSrcClientId(client_id)) return VORN_TEV::kOk;
  const std::string client_section = std::string(reg::kClientPrefix) + client_id;

  VORN_TEV::WriteGroup group(reg::kPath);
  int code = AddClientIdSection(info.get());
  if (code == VORN_TEV::kOk) {
    if (VLIBCSzHashSetValue(info.addr(), reg::kPairedClientId, reg::kMultiSrcMarker) < 0 ||
        VLIBCSzHashSetValue(info.addr(), reg::kPairedServerName, reg::kMultiSrcMarker) < 0) {
      code = VORN_TEV::kErrHashSet;
    } else {
      code = SetPairedClientInfo(info.get());
    }
  }
  // What the group holds (the add, and the rewrite unless it failed) goes
  // to the registry as one replacement.
  if (group.Commit() < 0) {
    TEV_LOG_ERR(kSource, kLineAddSection, "Failed to add section [%s].", client_section.c_str());
    if (code == VORN_TEV::kOk) code = VORN_TEV::kErrWriteSection;
  }
  return code;
}

}  // namespace

void DeletePairV1(VORN::APIRequest* request, VORN::APIResponse* response) {
  if (response == nullptr) return;
  if (request == nullptr) {
    response->SetError(VORN_TEV::kErrNoRequestObject, Json::Value());
    return;
  }
  if (!IsFileExist(reg::kPath)) {
    response->SetSuccess(Json::Value());
    return;
  }

  bool is_multi_src = true;
  if (VORN_TEV::IsFail(*response, GetMultiSrcSupport(is_multi_src))) return;
  if (!is_multi_src) {
    // Converted: this call unpairs nothing; the next one finds the new layout.
    if (VORN_TEV::IsFail(*response, ConvertToMultiSrc())) return;
    response->SetSuccess(Json::Value());
    return;
  }

  std::vector<std::string> ids;
  if (VORN_TEV::IsFail(*response,
                       VORN_TEV::GetParam(ids, request->GetParam("id", Json::Value())))) {
    return;
  }
  std::string id_type;
  if (VORN_TEV::IsFail(*response,
                       VORN_TEV::GetParam(id_type, request->GetParam("id_type", Json::Value())))) {
    return;
  }

  // Every id is processed; the first failure is the answer.
  int code = VORN_TEV::kOk;
  for (const std::string& id : ids) {
    const int rc = ResetSharePairedInfo(id, id_type);
    if (code == VORN_TEV::kOk) code = rc;
  }
  if (VORN_TEV::IsFail(*response, code)) return;
  response->SetSuccess(Json::Value());
}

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
//    its "RunningID" is written.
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
//  - The results of locking, unlocking and closing the semaphore are not
//    read.
//
// Thread-safety: keeps no state; calls may run concurrently in any number of
// threads and processes. Writes are serialised by the registry semaphore.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <json/json.h>

#include "common/errors.h"
#include "common/params.h"
#include "common/registry.h"
#include "common/tev_log.h"
#include "common/tev_util.h"
#include "common/vlibc_guard.h"
#include "module/pair_api.h"
#include "platform/vlibc.h"
#include "platform/webapi.h"

namespace {

namespace reg = VORN_TEV::registry;
using VORN_TEV::HashGuard;
using VORN_TEV::ListGuard;
using VORN_TEV::SemHandle;
using VORN_TEV::SemLock;
using VORN_TEV::StrGuard;

constexpr const char kSource[] = "delete";

// True for the multi-source layout: no "clientID", or the marker.
bool IsMultiSrcClientId(const char* clientId) {
  return clientId == nullptr || std::strcmp(clientId, reg::kMultiSrcMarker) == 0;
}

// Sets isMultiSrc from the layout of the registry; leaves it untouched on
// failure. Takes no lock and logs nothing.
int GetMultiSrcSupport(bool& isMultiSrc) {
  HashGuard info(reg::kAllocSize);
  if (!info.ok()) return VORN_TEV::kErrOutOfMemory;
  if (VLIBCFileGetSection(reg::kPath, reg::kPairedClientInfo, info.addr()) < 0) {
    return VORN_TEV::kErrReadSection;
  }
  isMultiSrc = IsMultiSrcClientId(VLIBCSzHashGetValue(info.get(), reg::kPairedClientId));
  return VORN_TEV::kOk;
}

// Empties "RunningID" and then "CompleteID" of one share section. The
// caller holds the semaphore. Returns a negative number when a write failed,
// 0 when the file holds no such section (nothing written), positive when
// both keys were emptied.
int ClearShare(const char* section) {
  int rc = VLIBCFileSetSectionValue(reg::kPath, section, reg::kRunningId, "", reg::kValueLine);
  if (rc <= 0) return rc;
  return VLIBCFileSetSectionValue(reg::kPath, section, reg::kCompleteId, "", reg::kValueLine);
}

// Unpairs the share named id (idType "sync_share") or every share whose
// "RunningID" is the client ID id, under one hold of the semaphore. The
// semaphore is unlocked and closed before the list and the hash are freed.
int ResetSharePairedInfo(const std::string& id, const std::string& idType) {
  if (id.empty()) return VORN_TEV::kOk;
  const bool isShare = idType == reg::kIdTypeShare;
  // A share name holding a NUL byte names no section: the registry's names
  // cannot hold one, and cutting the name there would unpair another share.
  if (isShare && id.find('\0') != std::string::npos) return VORN_TEV::kOk;

  // Declared before the semaphore so that they are released after it.
  std::optional<HashGuard> share;
  std::optional<ListGuard> sections;

  SemHandle sem(reg::kSemKey);
  if (!sem.ok()) {
    TEV_LOG_ERR(kSource, 187, "Failed to open semaphore.");
    return VORN_TEV::kErrSemOpen;
  }
  SemLock hold(sem);

  if (isShare) {
    const std::string section = reg::kSharePrefix + id;
    if (ClearShare(section.c_str()) < 0) {
      TEV_LOG_ERR(kSource, 197, "Failed to reset share paired info.");
      return VORN_TEV::kErrResetShare;
    }
    return VORN_TEV::kOk;
  }

  share.emplace(reg::kAllocSize);
  if (!share->ok()) {
    TEV_LOG_ERR(kSource, 203, "Failed to malloc of hash.");
    return VORN_TEV::kErrOutOfMemory;
  }
  sections.emplace(reg::kAllocSize);
  if (!sections->ok()) {
    TEV_LOG_ERR(kSource, 209, "Failed to malloc of list.");
    return VORN_TEV::kErrOutOfMemory;
  }
  if (VLIBCFileEnumSection(reg::kPath, sections->addr()) < 0) {
    TEV_LOG_ERR(kSource, 215, "Fail to enumerate vornTEV.info sections.");
    return VORN_TEV::kErrEnumSection;
  }
  for (int i = 0; i < sections->count(); ++i) {
    const char* name = sections->at(i);
    if (!reg::IsShareSection(name)) continue;
    VLIBCHashRemoveAll(share->get());
    if (VLIBCFileGetSection(reg::kPath, name, share->addr()) < 0) {
      TEV_LOG_ERR(kSource, 228, "Failed to get section[%s] value.", name);
      return VORN_TEV::kErrReadSection;
    }
    const char* running = VLIBCSzHashGetValue(share->get(), reg::kRunningId);
    if (running == nullptr || id != running) continue;
    if (ClearShare(name) < 0) {
      TEV_LOG_ERR(kSource, 240, "Failed to reset share paired info.");
      return VORN_TEV::kErrResetShare;
    }
  }
  return VORN_TEV::kOk;
}

// Adds "CLIENTID_" + the "clientID" of pairedClientInfo holding the one key
// "ServerName" = its "serverName". Does not change pairedClientInfo. The
// caller holds the semaphore.
int AddClientIdSection(VLIBC_SZHASH* pairedClientInfo) {
  HashGuard client(reg::kAllocSize);
  if (!client.ok()) return VORN_TEV::kErrOutOfMemory;

  const char* clientId = VLIBCSzHashGetValue(pairedClientInfo, reg::kPairedClientId);
  if (clientId == nullptr) {
    TEV_LOG_ERR(kSource, 36, "Failed to get clientID from hash.");
    return VORN_TEV::kErrPairedInfo;
  }
  const char* serverName = VLIBCSzHashGetValue(pairedClientInfo, reg::kPairedServerName);
  if (serverName == nullptr) {
    TEV_LOG_ERR(kSource, 41, "Failed to get serverName from hash.");
    return VORN_TEV::kErrPairedInfo;
  }
  if (VLIBCSzHashSetValue(client.addr(), reg::kServerName, serverName) < 0) {
    return VORN_TEV::kErrHashSet;
  }

  StrGuard section(VLIBCStrGet(reg::kClientSectionFormat, clientId));
  if (section.get() == nullptr) return VORN_TEV::kErrOutOfMemory;

  if (VLIBCFileAddSection(reg::kPath, section.get(), client.get(), 0) < 0) {
    TEV_LOG_ERR(kSource, 62, "Failed to add section [%s].", section.get());
    return VORN_TEV::kErrWriteSection;
  }
  return VORN_TEV::kOk;
}

// Rewrites "PairedClientInfo" from the hash, adding it when the file has
// none. The caller holds the semaphore.
int SetPairedClientInfo(VLIBC_SZHASH* pairedClientInfo) {
  int rc =
      VLIBCIFileModifySection(reg::kPath, reg::kPairedClientInfo, nullptr, pairedClientInfo, 1, 0);
  if (rc == 0) rc = VLIBCFileAddSection(reg::kPath, reg::kPairedClientInfo, pairedClientInfo, 0);
  return rc > 0 ? VORN_TEV::kOk : VORN_TEV::kErrWriteSection;
}

// Converts the single-source layout into the multi-source one, the read of
// "PairedClientInfo" and both writes under one hold of the semaphore.
int ConvertToMultiSrc() {
  HashGuard info(reg::kAllocSize);
  if (!info.ok()) {
    TEV_LOG_ERR(kSource, 130, "Failed to malloc of hash.");
    return VORN_TEV::kErrOutOfMemory;
  }

  SemHandle sem(reg::kSemKey);
  if (!sem.ok()) return VORN_TEV::kErrSemOpen;
  SemLock hold(sem);

  if (VLIBCFileGetSection(reg::kPath, reg::kPairedClientInfo, info.addr()) < 0) {
    return VORN_TEV::kErrReadSection;
  }
  // Another writer may have converted the registry since the layout test.
  if (IsMultiSrcClientId(VLIBCSzHashGetValue(info.get(), reg::kPairedClientId))) {
    return VORN_TEV::kOk;
  }

  int code = AddClientIdSection(info.get());
  if (code != VORN_TEV::kOk) return code;

  if (VLIBCSzHashSetValue(info.addr(), reg::kPairedClientId, reg::kMultiSrcMarker) < 0 ||
      VLIBCSzHashSetValue(info.addr(), reg::kPairedServerName, reg::kMultiSrcMarker) < 0) {
    return VORN_TEV::kErrHashSet;
  }
  return SetPairedClientInfo(info.get());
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

  bool isMultiSrc = true;
  int code = GetMultiSrcSupport(isMultiSrc);
  if (code == VORN_TEV::kOk && !isMultiSrc) code = ConvertToMultiSrc();
  if (code != VORN_TEV::kOk) {
    response->SetError(code, Json::Value());
    return;
  }
  if (!isMultiSrc) {
    // Converted: this call unpairs nothing; the next one finds the new layout.
    response->SetSuccess(Json::Value());
    return;
  }

  std::vector<std::string> ids;
  std::string idType;
  if (VORN_TEV::IsFail(*response,
                       VORN_TEV::GetParam(ids, request->GetParam("id", Json::Value())))) {
    return;
  }
  if (VORN_TEV::IsFail(*response,
                       VORN_TEV::GetParam(idType, request->GetParam("id_type", Json::Value())))) {
    return;
  }

  // Every id is processed; the first failure is the answer.
  for (const std::string& id : ids) {
    const int rc = ResetSharePairedInfo(id, idType);
    if (code == VORN_TEV::kOk) code = rc;
  }
  if (code != VORN_TEV::kOk) {
    response->SetError(code, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

// Method "get" of VORN.TEV.Server.Pair v1: the client records of the paired
// clients that the caller names, in the caller's order, and the loader that
// reads them from the pairing registry.
//
// The loader reads the registry without taking its semaphore.
//
// Thread-safety: nothing is shared between calls; calls may run at once.
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <json/json.h>

#include "common/attr_writer.h"
#include "common/errors.h"
#include "common/params.h"
#include "common/registry.h"
#include "common/tev_log.h"
#include "common/tev_util.h"
#include "common/vlibc_guard.h"
#include "module/pair_api.h"
#include "platform/vlibc.h"

namespace {

namespace reg = VORN_TEV::registry;

constexpr const char kSource[] = "get";

// Line numbers of this file's failure log lines, as operators know them.
constexpr int kLineHashAlloc = 27;
constexpr int kLineListAlloc = 33;
constexpr int kLineEnum = 39;
constexpr int kLineShareSection = 57;
constexpr int kLineClientSection = 80;

// What the scan gathers for one requested client ID.
struct Gathered {
  std::string shares;  // "share,share,..." in section order
  std::string name;    // display name
};

// Requested client ID -> what the scan gathered for it. Only requested IDs
// are kept: the records need nothing else, and a table of the few requested
// IDs stays small (and in cache) whatever the size of the registry. Hashed:
// one lookup per section, so the load stays linear in the registry's size.
using ClientMap = std::unordered_map<std::string, Gathered>;

// The entry of `key` in `map` when `key` was requested, else nullptr. The
// key is carried in `buffer`, so a lookup allocates nothing once the buffer
// is big enough.
Gathered* Requested(ClientMap& map, std::string& buffer, const char* key) {
  buffer.assign(key);
  auto it = map.find(buffer);
  return it == map.end() ? nullptr : &it->second;
}

// Sets `clients` to a JSON array with one record per requested ID that
// synchronises at least one share, in request order (an ID named twice gives
// two records). Returns 0, or 403, 705 or 709 after logging the failure; on
// failure `clients` is left as it was passed.
int LoadPairedClients(Json::Value& clients, const std::vector<std::string>& ids,
                      const VORN_TEV::AttrWriter& writer) {
  VORN_TEV::HashGuard hash(reg::kAllocSize);
  if (!hash.ok()) {
    TEV_LOG_ERR(kSource, kLineHashAlloc, "Failed to malloc of hash.");
    return VORN_TEV::kErrOutOfMemory;
  }
  VORN_TEV::ListGuard list(reg::kAllocSize);
  if (!list.ok()) {
    TEV_LOG_ERR(kSource, kLineListAlloc, "Failed to malloc of list.");
    return VORN_TEV::kErrOutOfMemory;
  }
  if (VLIBCFileEnumSection(reg::kPath, list.addr()) < 0) {
    TEV_LOG_ERR(kSource, kLineEnum, "Fail to enumerate vornTEV.info sections.");
    return VORN_TEV::kErrEnumSection;
  }

  ClientMap wanted;  // requested client ID -> its shares and name
  wanted.reserve(ids.size());
  for (const std::string& id : ids) wanted.emplace(id, Gathered());
  std::string key;  // lookup buffer

  const int count = list.count();
  for (int i = 0; i < count; ++i) {
    const char* section = list.at(i);
    if (reg::IsShareSection(section)) {
      VLIBCHashRemoveAll(hash.get());
      if (VLIBCFileGetSection(reg::kPath, section, hash.addr()) < 0) {
        TEV_LOG_ERR(kSource, kLineShareSection, "Failed to get section[%s] value.", section);
        return VORN_TEV::kErrReadSection;
      }
      const char* running_id = VLIBCSzHashGetValue(hash.get(), reg::kRunningId);
      if (running_id != nullptr && running_id[0] != '\0') {
        if (Gathered* client = Requested(wanted, key, running_id)) {
          std::string& text = client->shares;
          if (!text.empty()) text += ',';
          text += section + reg::kSharePrefixLen;
        }
      }
    }
    if (reg::IsClientSection(section)) {
      VLIBCHashRemoveAll(hash.get());
      if (VLIBCFileGetSection(reg::kPath, section, hash.addr()) < 0) {
        TEV_LOG_ERR(kSource, kLineClientSection, "Failed to get section[%s] value.", section);
        return VORN_TEV::kErrReadSection;
      }
      const char* server_name = VLIBCSzHashGetValue(hash.get(), reg::kServerName);
      if (server_name != nullptr) {
        if (Gathered* client = Requested(wanted, key, section + reg::kClientPrefixLen)) {
          client->name = server_name;
        }
      }
    }
  }

  Json::Value records(Json::arrayValue);
  const bool want_shares = writer.HasAddition("sync_shares");
  for (const std::string& id : ids) {
    const Gathered& client = wanted.find(id)->second;  // every requested ID has one
    if (client.shares.empty()) continue;
    Json::Value record;
    writer.Write(record, "id", Json::Value(id));
    writer.Write(record, "name", Json::Value(client.name));
    if (want_shares) writer.WriteAddition(record, "sync_shares", SplitString(client.shares, ','));
    records.append(std::move(record));
  }
  clients = std::move(records);
  return 0;
}

}  // namespace

void GetPairV1(VORN::APIRequest* request, VORN::APIResponse* response) {
  Json::Value result;
  std::vector<std::string> ids;
  VORN_TEV::AttrWriter writer;
  int code = 0;

  if (response == nullptr) return;
  if (request == nullptr) {
    response->SetError(VORN_TEV::kErrNoRequestObject, Json::Value());
    return;
  }

  if (!IsFileExist(reg::kPath)) {
    result["clients"] = Json::Value(Json::arrayValue);
    response->SetSuccess(result);
    return;
  }

  writer.init(request->GetParam("additional", Json::Value()));
  // A missing or mistyped "id" leaves the list empty.
  (void)VORN_TEV::GetParam(ids, request->GetParam("id", Json::Value()));

  code = LoadPairedClients(result["clients"], ids, writer);
  if (code != 0) {
    response->SetError(code, Json::Value());
    return;
  }
  response->SetSuccess(result);
}

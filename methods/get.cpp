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
#include "common/registry_scan.h"
#include "common/tev_util.h"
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
constexpr VORN_TEV::ScanLines kScanLines = {kLineHashAlloc, kLineListAlloc, kLineEnum,
                                            kLineShareSection, kLineClientSection};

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
  VORN_TEV::RegistryScan scan(kSource, kScanLines);
  int code = scan.Enumerate();
  if (code != VORN_TEV::kOk) return code;

  ClientMap wanted;  // requested client ID -> its shares and name
  wanted.reserve(ids.size());
  for (const std::string& id : ids) wanted.emplace(id, Gathered());
  std::string key;  // lookup buffer

  code = scan.ReadSections(
      [&](const char* section, const char* running_id) {
        if (running_id == nullptr || running_id[0] == '\0') return;
        Gathered* client = Requested(wanted, key, running_id);
        if (client == nullptr) return;
        std::string& text = client->shares;
        if (!text.empty()) text += ',';
        text += section + reg::kSharePrefixLen;
      },
      [&](const char* section, const char* server_name) {
        if (server_name == nullptr) return;
        Gathered* client = Requested(wanted, key, section + reg::kClientPrefixLen);
        if (client != nullptr) client->name = server_name;
      });
  if (code != VORN_TEV::kOk) return code;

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
  if (response == nullptr) return;
  if (request == nullptr) {
    response->SetError(VORN_TEV::kErrNoRequestObject, Json::Value());
    return;
  }

  Json::Value result;
  if (!IsFileExist(reg::kPath)) {
    result["clients"] = Json::Value(Json::arrayValue);
    response->SetSuccess(result);
    return;
  }

  const VORN_TEV::AttrWriter writer(request->GetParam("additional", Json::Value()));
  // A missing or mistyped "id" leaves the list empty.
  std::vector<std::string> ids;
  (void)VORN_TEV::GetParam(ids, request->GetParam("id", Json::Value()));

  if (VORN_TEV::IsFail(*response, LoadPairedClients(result["clients"], ids, writer))) return;
  response->SetSuccess(result);
}

// Method "get" of VORN.TEV.Server.Pair v1: the client records of the paired
// clients that the caller names, in the caller's order, and the loader that
// reads them from the pairing registry.
//
// The loader reads the registry without taking its semaphore.
//
// Thread-safety: nothing is shared between calls; calls may run at once.
#include <cstdint>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include <json/json.h>

#include "common/attr_writer.h"
#include "common/errors.h"
#include "common/params.h"
#include "common/tev_util.h"
#include "module/pair_api.h"
#include "platform/vlibc.h"
#include "registry/client_record.h"
#include "registry/client_table.h"
#include "registry/registry.h"
#include "registry/registry_scan.h"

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

// Sets `clients` to a JSON array with one record per requested ID that
// synchronises at least one share, in request order (an ID named twice gives
// two records). Returns 0, or 403, 705 or 709 after logging the failure; on
// failure `clients` is left as it was passed.
int LoadPairedClients(Json::Value& clients, const std::vector<std::string>& ids,
                      const VORN_TEV::AttrWriter& writer) {
  VORN_TEV::RegistryScan scan(kSource, kScanLines);
  int code = scan.Enumerate();
  if (code != VORN_TEV::kOk) return code;

  // Only requested IDs are kept: the records need nothing else, and a table
  // of the few requested IDs stays small (and in cache) whatever the size of
  // the registry. It keeps views of `ids`.
  VORN_TEV::ClientTable table;
  for (const std::string& id : ids) table.Add(id, true);

  code = scan.ReadSections(
      [&table](const char* section, const char* running_id) {
        if (running_id == nullptr || running_id[0] == '\0') return;
        const uint32_t client = table.Find(running_id);
        if (client != VORN_TEV::ClientTable::kNone) {
          table.AddShare(client, section + reg::kSharePrefixLen);
        }
      },
      [&table](const char* section, const char* server_name) {
        if (server_name == nullptr) return;
        const uint32_t client = table.Find(section + reg::kClientPrefixLen);
        if (client != VORN_TEV::ClientTable::kNone) table.SetName(client, server_name, false);
      });
  if (code != VORN_TEV::kOk) return code;
  // Every client of the table is a requested one.
  std::vector<uint32_t> all(table.size());
  std::iota(all.begin(), all.end(), 0u);
  table.Group(all.data(), all.size());

  Json::Value records(Json::arrayValue);
  const bool with_shares = writer.HasAddition("sync_shares");
  for (const std::string& id : ids) {
    const uint32_t c = table.Find(id);  // every requested ID has an entry
    const VORN_TEV::ClientTable::Client client = table.at(c);
    if (client.shares == 0) continue;
    records.append(
        VORN_TEV::ClientRecord(id, client.name, table.SharesOf(c), client.shares, with_shares));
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

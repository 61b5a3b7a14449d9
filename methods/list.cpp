// Method "list" of VORN.TEV.Server.Pair v1: every paired client that
// synchronises at least one share, sorted by one record member and cut to a
// page, and the loader that reads those clients from the pairing registry.
//
// The loader reads the registry without taking its semaphore and also takes
// in the client that the synchronisation service reports in its status.
//
// Thread-safety: nothing is shared between calls; calls may run at once.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <json/json.h>

#include "common/attr_writer.h"
#include "common/client_record.h"
#include "common/client_table.h"
#include "common/errors.h"
#include "common/json_sorter.h"
#include "common/params.h"
#include "common/registry.h"
#include "common/registry_scan.h"
#include "common/tev_log.h"
#include "common/tev_util.h"
#include "module/pair_api.h"
#include "platform/tev_svr.h"
#include "platform/vlibc.h"

namespace {

namespace reg = VORN_TEV::registry;

constexpr const char kSource[] = "list";

// Line numbers of this file's failure log lines, as operators know them.
constexpr int kLineHashAlloc = 32;
constexpr int kLineListAlloc = 38;
constexpr int kLineEnum = 44;
constexpr int kLineStatus = 54;
constexpr int kLineShareSection = 74;
constexpr int kLineClientSection = 97;
constexpr VORN_TEV::ScanLines kScanLines = {kLineHashAlloc, kLineListAlloc, kLineEnum,
                                            kLineShareSection, kLineClientSection};

// A zero-filled server status record that is given back to the service
// with tev_svr_put_status when the guard goes out of scope, whether or not
// the status call was ever made.
class StatusRecord {
 public:
  StatusRecord() { std::memset(&status_, 0, sizeof status_); }
  ~StatusRecord() { tev_svr_put_status(&status_); }
  StatusRecord(const StatusRecord&) = delete;
  StatusRecord& operator=(const StatusRecord&) = delete;

  TEV_SVR_STATUS* get() { return &status_; }

 private:
  TEV_SVR_STATUS status_;
};

// Replaces `clients` with one record per client of the name map that
// synchronises at least one share, in ascending client-ID order. Returns 0,
// or 403, 700, 705 or 709 after logging the failure; on failure `clients`
// is left as it was passed.
int LoadAllPairedClients(std::vector<Json::Value>& clients, const VORN_TEV::AttrWriter& writer) {
  // Declared before the scan, so that it is given back last, after the list
  // and the hash.
  StatusRecord status;

  VORN_TEV::RegistryScan scan(kSource, kScanLines);
  int code = scan.Enumerate();
  if (code != VORN_TEV::kOk) return code;

  if (tev_svr_get_status(status.get()) < 0) {
    TEV_LOG_ERR(kSource, kLineStatus, "get server status fail.");
    return VORN_TEV::kErrServerStatus;
  }
  // The status record, the scan's section names and the table's arena all
  // outlive the table: it keeps views of them.
  VORN_TEV::ClientTable table;
  const char* status_id = status.get()->client_id;
  const char* status_name = status.get()->client_name;
  table.SetName(table.Add(status_id != nullptr ? status_id : "", true),
                status_name != nullptr ? status_name : "", true);

  code = scan.ReadSections(
      [&table](const char* section, const char* running_id) {
        if (running_id == nullptr || running_id[0] == '\0') return;
        table.AddShare(table.Add(running_id, false), section + reg::kSharePrefixLen);
      },
      [&table](const char* section, const char* server_name) {
        if (server_name == nullptr) return;
        table.SetName(table.Add(section + reg::kClientPrefixLen, true), server_name, false);
      });
  if (code != VORN_TEV::kOk) return code;
  table.Group();

  // Every named client that has shares, in ascending byte order of client
  // ID.
  std::vector<uint32_t> listed;
  for (uint32_t c = 0; c < table.size(); ++c) {
    if (table.at(c).named && table.at(c).shares > 0) listed.push_back(c);
  }
  std::sort(listed.begin(), listed.end(),
            [&table](uint32_t a, uint32_t b) { return table.at(a).id < table.at(b).id; });

  std::vector<Json::Value> records;
  records.reserve(listed.size());
  const bool with_shares = writer.HasAddition("sync_shares");
  for (const uint32_t c : listed) {
    const VORN_TEV::ClientTable::Client& client = table.at(c);
    records.push_back(VORN_TEV::ClientRecord(client.id, client.name, table.SharesOf(c),
                                             client.shares, with_shares));
  }
  clients.swap(records);
  return 0;
}

}  // namespace

void ListPairV1(VORN::APIRequest* request, VORN::APIResponse* response) {
  if (response == nullptr) return;
  if (request == nullptr) {
    response->SetError(VORN_TEV::kErrNoRequestObject, Json::Value());
    return;
  }

  // Any value but the JSON string "desc" means increasing; a value of
  // another JSON type is never converted, so no request can make this throw.
  const Json::Value direction = request->GetParam("sort_direction", Json::Value("asc"));
  const bool decreasing = direction.isString() && direction.asString() == "desc";
  // Mistyped or missing values keep their presets.
  std::string sort_by;
  int offset = 0;
  int limit = -1;
  (void)VORN_TEV::GetParam(sort_by, request->GetParam("sort_by", Json::Value()));
  (void)VORN_TEV::GetParam(offset, request->GetParam("offset", Json::Value()));
  (void)VORN_TEV::GetParam(limit, request->GetParam("limit", Json::Value()));

  std::vector<Json::Value> records;
  if (IsFileExist(reg::kPath)) {
    const VORN_TEV::AttrWriter writer(request->GetParam("additional", Json::Value()));
    if (VORN_TEV::IsFail(*response, LoadAllPairedClients(records, writer))) return;
  }

  VORN_TEV::JsonCompare criterion;
  criterion.SetSortBy(sort_by);
  criterion.SetSortDecreasing(decreasing);
  const VORN_TEV::JsonSorter sorter(criterion);
  Json::Value result;
  if (sorter.SortAndFilterJsonByKey(result, "clients", std::move(records), offset, limit) != 0) {
    response->SetError(VORN_TEV::kErrParamRange, Json::Value());
    return;
  }
  response->SetSuccess(result);
}

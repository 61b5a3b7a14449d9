// Method "list" of VORN.TEV.Server.Pair v1: every paired client that
// synchronises at least one share, sorted by one record member and cut to a
// page, and the loader that reads those clients from the pairing registry.
//
// The loader reads the registry without taking its semaphore and also takes
// in the client that the synchronisation service reports in its status.
//
// Thread-safety: nothing is shared between calls; calls may run at once.
#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <json/json.h>

#include "common/attr_writer.h"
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

// Client ID -> text. Hashed rather than ordered: the scan does one lookup
// per section, so the load stays linear in the size of the registry; the
// one place that needs client-ID order sorts the few listed clients once.
using ClientMap = std::unordered_map<std::string, std::string>;

// The text of `key` in `map`, inserted empty when absent. The key is carried
// in `buffer`, so a lookup allocates nothing once the buffer is big enough.
std::string& Entry(ClientMap& map, std::string& buffer, const char* key) {
  buffer.assign(key);
  auto it = map.find(buffer);
  if (it == map.end()) it = map.emplace(buffer, std::string()).first;
  return it->second;
}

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

  ClientMap shares;  // client ID -> "share,share,..." in section order
  ClientMap names;   // client ID -> display name
  std::string key;   // lookup buffer

  if (tev_svr_get_status(status.get()) < 0) {
    TEV_LOG_ERR(kSource, kLineStatus, "get server status fail.");
    return VORN_TEV::kErrServerStatus;
  }
  const char* status_id = status.get()->client_id;
  const char* status_name = status.get()->client_name;
  Entry(names, key, status_id != nullptr ? status_id : "") =
      status_name != nullptr ? status_name : "";

  code = scan.ReadSections(
      [&](const char* section, const char* running_id) {
        if (running_id == nullptr || running_id[0] == '\0') return;
        std::string& text = Entry(shares, key, running_id);
        if (!text.empty()) text += ',';
        text += section + reg::kSharePrefixLen;
      },
      [&](const char* section, const char* server_name) {
        if (server_name != nullptr)
          Entry(names, key, section + reg::kClientPrefixLen) = server_name;
      });
  if (code != VORN_TEV::kOk) return code;

  // Every client of the name map that has shares, in ascending byte order
  // of client ID.
  struct Listed {
    const std::string* id;
    const std::string* name;
    const std::string* shares;
  };
  std::vector<Listed> listed;
  for (const auto& entry : names) {
    const auto share = shares.find(entry.first);
    if (share == shares.end() || share->second.empty()) continue;
    listed.push_back({&entry.first, &entry.second, &share->second});
  }
  std::sort(listed.begin(), listed.end(),
            [](const Listed& a, const Listed& b) { return *a.id < *b.id; });

  std::vector<Json::Value> records;
  records.reserve(listed.size());
  const bool want_shares = writer.HasAddition("sync_shares");
  for (const Listed& client : listed) {
    Json::Value record;
    writer.Write(record, "id", Json::Value(*client.id));
    writer.Write(record, "name", Json::Value(*client.name));
    if (want_shares) writer.WriteAddition(record, "sync_shares", SplitString(*client.shares, ','));
    records.push_back(std::move(record));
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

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
#include <string_view>
#include <utility>
#include <vector>

#include <json/json.h>

#include "common/attr_writer.h"
#include "common/errors.h"
#include "common/json_sorter.h"
#include "common/page_window.h"
#include "common/params.h"
#include "common/tev_log.h"
#include "common/tev_util.h"
#include "common/text_order.h"
#include "module/pair_api.h"
#include "platform/tev_svr.h"
#include "platform/vlibc.h"
#include "registry/client_record.h"
#include "registry/client_table.h"
#include "registry/key_prefix.h"
#include "registry/registry.h"
#include "registry/registry_scan.h"
#include "registry/string_arena.h"

namespace {

namespace reg = VORN_TEV::registry;

constexpr const char kSource[] = "list";
// The member of the result that holds the page's records.
constexpr const char kClients[] = "clients";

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

// What the page asks for: the sort criterion, the first record and the
// most records (-1: all the rest).
struct Paging {
  const VORN_TEV::JsonCompare& criterion;
  int offset;
  int limit;
};

// True for the sort keys that the page can be ordered by before its records
// exist: none (client-ID order), and the two members every record holds as
// a string.
bool SortsBeforeRecords(const std::string& sort_by) {
  return sort_by.empty() || sort_by == "id" || sort_by == "name";
}

// The listed clients (indexes of `table`) in page order: sorted by the
// criterion's key ("id" or "name") with the same comparisons and the same
// sort as JsonSorter's, so that even clients that compare equal come out in
// the same order; as they are when there is no key. Each key's prefix and a
// copy of the key in one block are what the sort reads, not the keys spread
// over the registry's memory.
std::vector<uint32_t> PageOrder(const VORN_TEV::ClientTable& table,
                                const std::vector<uint32_t>& listed,
                                const VORN_TEV::JsonCompare& criterion) {
  const std::string sort_by = criterion.GetSortBy();
  if (sort_by.empty()) return listed;
  struct Keyed {
    VORN_TEV::KeyPrefix prefix;
    std::string_view key;
    uint32_t client;
  };
  const bool by_name = sort_by == "name";
  VORN_TEV::StringArena keys;
  std::vector<Keyed> order;
  order.reserve(listed.size());
  for (const uint32_t c : listed) {
    const VORN_TEV::ClientTable::Client client = table.at(c);
    const std::string_view key = by_name ? client.name : client.id;
    order.push_back({VORN_TEV::TextPrefix(key), keys.Copy(key), c});
  }
  const bool decreasing = criterion.GetSortDecreasing();
  std::sort(order.begin(), order.end(), [decreasing](const Keyed& a, const Keyed& b) {
    int c = VORN_TEV::ComparePrefixes(a.prefix, b.prefix);
    if (c == 0) {
      c = VORN_TEV::CompareTextOrder(a.key.data(), a.key.data() + a.key.size(), b.key.data(),
                                     b.key.data() + b.key.size());
    }
    return decreasing ? c > 0 : c < 0;
  });
  std::vector<uint32_t> clients;
  clients.reserve(order.size());
  for (const Keyed& k : order) clients.push_back(k.client);
  return clients;
}

// Writes into `result` the page of the listed clients (`listed`, indexes of
// `table` in ascending client-ID order), exactly as JsonSorter writes the
// page of their records (see PageOrder), with the same "clients", "total"
// and "offset". Only the records of the page are built, in page order. 402
// when the paging is out of range.
int WritePage(Json::Value& result, VORN_TEV::ClientTable& table,
              const std::vector<uint32_t>& listed, const Paging& paging, bool with_shares) {
  if (VORN_TEV::PagingOutOfRange(paging.offset, paging.limit)) return VORN_TEV::kErrParamRange;
  if (paging.limit == 0) {
    result[VORN_TEV::kPageTotal] = Json::Value(static_cast<Json::UInt64>(listed.size()));
    return VORN_TEV::kOk;
  }
  const std::vector<uint32_t> order = PageOrder(table, listed, paging.criterion);
  const VORN_TEV::PageWindow window = VORN_TEV::PageOf(order.size(), paging.offset, paging.limit);
  table.Group(order.data() + window.first, window.end - window.first);
  Json::Value& page = result[kClients];
  page = Json::Value(Json::arrayValue);
  for (size_t i = window.first; i < window.end; ++i) {
    const uint32_t c = order[i];
    const VORN_TEV::ClientTable::Client client = table.at(c);
    page.append(VORN_TEV::ClientRecord(client.id, client.name, table.SharesOf(c), client.shares,
                                       with_shares));
  }
  result[VORN_TEV::kPageTotal] = Json::Value(static_cast<Json::UInt64>(page.size()));
  result[VORN_TEV::kPageOffset] = paging.offset;
  return VORN_TEV::kOk;
}

// The clients of `table` that list answers: named, with shares, in
// ascending byte order of client ID.
std::vector<uint32_t> ListedClients(const VORN_TEV::ClientTable& table) {
  struct Keyed {
    VORN_TEV::KeyPrefix prefix;
    uint32_t client;
  };
  std::vector<Keyed> keyed;
  for (uint32_t c = 0; c < table.size(); ++c) {
    const VORN_TEV::ClientTable::Client client = table.at(c);
    if (client.named && client.shares > 0) keyed.push_back({VORN_TEV::BytePrefix(client.id), c});
  }
  std::sort(keyed.begin(), keyed.end(), [&table](const Keyed& a, const Keyed& b) {
    const int c = VORN_TEV::ComparePrefixes(a.prefix, b.prefix);
    return c != 0 ? c < 0 : table.at(a.client).id < table.at(b.client).id;
  });
  std::vector<uint32_t> listed;
  listed.reserve(keyed.size());
  for (const Keyed& k : keyed) listed.push_back(k.client);
  return listed;
}

// Writes into `result` the page of every client of the name map that
// synchronises at least one share ("clients", "total", "offset"; "total"
// alone for limit 0). Returns 0, or 403, 700, 705 or 709 after logging the
// failure, or 402 (not logged) when the paging is out of range, checked
// after the registry was read; on failure `result` is left as it was.
int LoadAllPairedClients(Json::Value& result, const Paging& paging,
                         const VORN_TEV::AttrWriter& writer) {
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
        // The ID is copied too, beside the others, though the section name
        // would outlive the table.
        table.SetName(table.Add(section + reg::kClientPrefixLen, false), server_name, false);
      });
  if (code != VORN_TEV::kOk) return code;
  const std::vector<uint32_t> listed = ListedClients(table);

  const bool with_shares = writer.HasAddition("sync_shares");
  Json::Value page;
  if (SortsBeforeRecords(paging.criterion.GetSortBy())) {
    code = WritePage(page, table, listed, paging, with_shares);
  } else {
    // Any other key is looked up in whole records: let the sorter do it.
    table.Group(listed.data(), listed.size());
    std::vector<Json::Value> records;
    records.reserve(listed.size());
    for (const uint32_t c : listed) {
      const VORN_TEV::ClientTable::Client client = table.at(c);
      records.push_back(VORN_TEV::ClientRecord(client.id, client.name, table.SharesOf(c),
                                               client.shares, with_shares));
    }
    const VORN_TEV::JsonSorter sorter(paging.criterion);
    code = sorter.SortAndFilterJsonByKey(page, kClients, std::move(records), paging.offset,
                                         paging.limit) == 0
               ? VORN_TEV::kOk
               : VORN_TEV::kErrParamRange;
  }
  if (code == VORN_TEV::kOk) result.swap(page);
  return code;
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

  VORN_TEV::JsonCompare criterion;
  criterion.SetSortBy(sort_by);
  criterion.SetSortDecreasing(decreasing);
  Json::Value result;
  if (IsFileExist(reg::kPath)) {
    const VORN_TEV::AttrWriter writer(request->GetParam("additional", Json::Value()));
    const Paging paging{criterion, offset, limit};
    if (VORN_TEV::IsFail(*response, LoadAllPairedClients(result, paging, writer))) return;
  } else {
    const VORN_TEV::JsonSorter sorter(criterion);
    if (sorter.SortAndFilterJsonByKey(result, kClients, std::vector<Json::Value>(), offset,
                                      limit) != 0) {
      response->SetError(VORN_TEV::kErrParamRange, Json::Value());
      return;
    }
  }
  response->SetSuccess(result);
}

// The synchronisation service's server status call.
//
// The service reports its status in /usr/vorn/etc/vornTEV.status, a section
// file in the registry's format. Section "Server" holds the reported client
// as the keys "ClientID" and "ClientName". A key given twice in a section
// makes the file malformed, as in every section file: get then fails.
//
// tev_svr_get_status attaches malloc'd copies of the two values to the
// record (NULL for an absent key, an absent section or an absent file) and
// leaves the first two fields as the caller set them. tev_svr_put_status
// frees the two strings and nulls the fields, so a second put is harmless.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <cstring>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "platform/tev_svr.h"
#include "platform/tev_svr_debug.h"
#include "platform/vlibc/section_file.h"
#include "platform/vlibc_debug.h"

namespace {

constexpr char kStatusPath[] = "/usr/vorn/etc/vornTEV.status";
constexpr char kSection[] = "Server";
constexpr char kClientIdKey[] = "ClientID";
constexpr char kClientNameKey[] = "ClientName";

std::atomic<long> g_get_calls{0};
std::atomic<long> g_put_calls{0};
std::atomic<long> g_live{0};
std::atomic<int> g_last_put_zero{0};        // the last put's record was all zero
std::atomic<long> g_vlibc_live_at_put{-1};  // hashes + lists alive at the last put
std::atomic<long> g_fault_countdown{0};     // > 0: calls left until the fault

// True when an armed fault makes this call fail. Exactly one call sees the
// countdown go from 1 to 0, however many threads race.
bool FaultFires() {
  long n = g_fault_countdown.load();
  while (n > 0) {
    if (g_fault_countdown.compare_exchange_weak(n, n - 1)) return n == 1;
  }
  return false;
}

// A malloc'd copy of `value`, counted as live; NULL when out of memory.
char* Attach(const std::string& value) {
  char* copy = static_cast<char*>(malloc(value.size() + 1));
  if (copy == nullptr) return nullptr;
  memcpy(copy, value.data(), value.size());
  copy[value.size()] = '\0';
  g_live.fetch_add(1);
  return copy;
}

void Release(char** field) {
  if (*field == nullptr) return;
  free(*field);
  *field = nullptr;
  g_live.fetch_sub(1);
}

}  // namespace

extern "C" {

int tev_svr_get_status(TEV_SVR_STATUS* status) {
  g_get_calls.fetch_add(1);
  if (status == nullptr) return -EINVAL;
  if (FaultFires()) return -EIO;

  std::vector<std::pair<std::string, std::string>> pairs;
  bool found = false;
  int rc = vlibc::ReadSection(kStatusPath, kSection, &pairs, &found);
  if (rc == -ENOENT) {
    status->client_id = nullptr;
    status->client_name = nullptr;
    return 0;
  }
  if (rc < 0) return rc;

  const std::string* id = nullptr;
  const std::string* name = nullptr;
  for (const auto& pair : pairs) {
    if (pair.first == kClientIdKey) id = &pair.second;
    if (pair.first == kClientNameKey) name = &pair.second;
  }
  char* id_copy = nullptr;
  char* name_copy = nullptr;
  if ((id != nullptr && (id_copy = Attach(*id)) == nullptr) ||
      (name != nullptr && (name_copy = Attach(*name)) == nullptr)) {
    Release(&id_copy);
    return -ENOMEM;
  }
  status->client_id = id_copy;
  status->client_name = name_copy;
  return 0;
}

void tev_svr_put_status(TEV_SVR_STATUS* status) {
  g_put_calls.fetch_add(1);
  g_vlibc_live_at_put.store(VLIBCDebugLive(VLIBC_RES_HASH) + VLIBCDebugLive(VLIBC_RES_LIST));
  if (status == nullptr) return;
  static const TEV_SVR_STATUS kZero = {};
  g_last_put_zero.store(std::memcmp(status, &kZero, sizeof kZero) == 0 ? 1 : 0);
  Release(&status->client_id);
  Release(&status->client_name);
}

void TevSvrFaultArm(long nth) { g_fault_countdown.store(nth > 0 ? nth : 0); }

void TevSvrDebugReset(void) {
  g_fault_countdown.store(0);
  g_get_calls.store(0);
  g_put_calls.store(0);
  g_live.store(0);
  g_last_put_zero.store(0);
  g_vlibc_live_at_put.store(-1);
}

long TevSvrDebugGetCalls(void) { return g_get_calls.load(); }
long TevSvrDebugPutCalls(void) { return g_put_calls.load(); }
long TevSvrDebugLive(void) { return g_live.load(); }
int TevSvrDebugLastPutWasZero(void) { return g_last_put_zero.load(); }
long TevSvrDebugVlibcLiveAtLastPut(void) { return g_vlibc_live_at_put.load(); }

}  // extern "C"

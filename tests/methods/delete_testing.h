// Helpers of the delete tests: a registry model (sections rendered by
// testkit/registry_text.h to the exact bytes of a registry file) and its
// edits, calls of the real handler, and a check that the registry semaphore
// is free for another process.
//
// Thread-safety: test code, one thread.
#ifndef VORN_TESTS_METHODS_DELETE_TESTING_H_
#define VORN_TESTS_METHODS_DELETE_TESTING_H_

#include <json/json.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness/harness.h"
#include "module/pair_api.h"
#include "platform/vlibc.h"
#include "platform/vlibc_debug.h"
#include "platform/webapi.h"
#include "testkit/child.h"
#include "testkit/registry_text.h"

namespace delete_testing {

constexpr int kSemKey = 0x02980298;
using vorn_test::kMultiSourceMarker;

using vorn_test::Pairs;
using vorn_test::RenderSections;
using vorn_test::Section;
using Registry = std::vector<Section>;

inline Section* Find(Registry& registry, const std::string& name) {
  for (Section& s : registry) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// Sets key in place, or appends it to the section when absent.
inline void SetValue(Registry& registry, const std::string& section, const std::string& key,
                     const std::string& value) {
  Section* s = Find(registry, section);
  if (s == nullptr) return;
  for (auto& kv : s->pairs) {
    if (kv.first == key) {
      kv.second = value;
      return;
    }
  }
  s->pairs.emplace_back(key, value);
}

// What unpairing does to one share section.
inline void Unpair(Registry& registry, const std::string& section) {
  SetValue(registry, section, "RunningID", "");
  SetValue(registry, section, "CompleteID", "");
}

inline void WriteRegistry(const Registry& registry) {
  vorn_test::WriteFile(vorn_test::kRegistryPath, RenderSections(registry));
}
inline std::string ReadRegistry() { return vorn_test::ReadFile(vorn_test::kRegistryPath); }

inline Json::Value Params(const Json::Value& id, const Json::Value& idType) {
  Json::Value p(Json::objectValue);
  if (!id.isNull()) p["id"] = id;
  if (!idType.isNull()) p["id_type"] = idType;
  return p;
}

inline Json::Value Strings(std::initializer_list<const char*> items) {
  Json::Value a(Json::arrayValue);
  for (const char* s : items) a.append(s);
  return a;
}

// One call of the real handler.
inline VORN::APIResponse CallDelete(const Json::Value& params) {
  VORN::APIRequest request(params);
  VORN::APIResponse response;
  DeletePairV1(&request, &response);
  return response;
}

// True when a new process can open and lock the registry semaphore at once
// (it gives up after two seconds).
inline bool SemFreeForOtherProcess() {
  return vorn_test::RunInChild([] {
           VLIBCFaultReset();
           alarm(2);
           int h = VLIBCSemOpen(kSemKey);
           if (h < 0) return 2;
           VLIBCSemLock(h);
           VLIBCSemUnlock(h);
           VLIBCSemClose(h);
           return 0;
         }) == 0;
}

// True when this process holds no hash, list, string or semaphore.
inline bool NothingLive() {
  for (int r = 0; r < VLIBC_RES_COUNT; ++r) {
    if (VLIBCDebugLive(static_cast<VLIBC_RESOURCE>(r)) != 0) return false;
  }
  return true;
}

}  // namespace delete_testing

#endif  // VORN_TESTS_METHODS_DELETE_TESTING_H_

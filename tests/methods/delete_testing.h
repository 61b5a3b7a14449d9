// Helpers of the delete tests: a registry model that renders to the exact
// bytes of a registry file, calls of the real handler, and a check that the
// registry semaphore is free for another process.
//
// Thread-safety: test code, one thread.
#ifndef VORN_TESTS_METHODS_DELETE_TESTING_H_
#define VORN_TESTS_METHODS_DELETE_TESTING_H_

#include <json/json.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "harness/harness.h"
#include "module/pair_api.h"
#include "platform/vlibc.h"
#include "platform/vlibc_debug.h"
#include "platform/webapi.h"

namespace delete_testing {

constexpr int kSemKey = 0x02980298;
constexpr const char kMarker[] = "TEVMULTI-SRC-SUPPORT";

using Pairs = std::vector<std::pair<std::string, std::string>>;
struct Section {
  std::string name;
  Pairs pairs;
};
using Registry = std::vector<Section>;

// "[name]" header lines, then one "\tKey=\"value\"\n" line per pair.
inline std::string Render(const Registry& registry) {
  std::string text;
  for (const Section& s : registry) {
    text += "[" + s.name + "]\n";
    for (const auto& kv : s.pairs) text += "\t" + kv.first + "=\"" + kv.second + "\"\n";
  }
  return text;
}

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
  vorn_test::WriteFile(vorn_test::kRegistryPath, Render(registry));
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
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    VLIBCFaultReset();
    alarm(2);
    int h = VLIBCSemOpen(kSemKey);
    if (h < 0) _exit(2);
    VLIBCSemLock(h);
    VLIBCSemUnlock(h);
    VLIBCSemClose(h);
    _exit(0);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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

// Fuzz target for the three handlers of the pairing API: an input is JSON
// text (parsed strictly, nesting limited) given as the parameters of list,
// get and delete, each run against two small fixed registries (the
// multi-source layout and the single-source one).
//
// The handlers use the fixed registry path, so the process first moves into
// the test harness's private mount and IPC namespaces (a tmpfs at
// /usr/vorn/etc, a private registry semaphore); the machine's directory and
// semaphore are never touched. The registry is restored before every call.
//
// Invariants (a violation aborts):
//   - every call sets exactly one outcome, and an error carries a code;
//   - nothing is thrown out of a handler;
//   - no hash, list, string, semaphore handle or hold, or status record is
//     left behind by a call;
//   - list and get leave the registry byte for byte as it was;
//   - after delete the registry still parses; it holds every section it held
//     (new ones only client sections), and every key other than "RunningID"
//     and "CompleteID" of share sections and "clientID" and "serverName" of
//     "PairedClientInfo" keeps its value; those two share keys only ever
//     become empty.
//
// Thread-safety: libFuzzer calls the entry point from one thread.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <json/json.h>

#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "module/pair_api.h"
#include "platform/tev_svr_debug.h"
#include "platform/vlibc.h"
#include "platform/vlibc_debug.h"
#include "platform/webapi.h"
#include "testkit/files.h"
#include "testkit/isolation.h"
#include "testkit/syslog_capture.h"

namespace {

constexpr int kJsonDepthLimit = 64;

const char kMultiSource[] =
    "[PairedClientInfo]\n"
    "\tclientID=\"TEVMULTI-SRC-SUPPORT\"\n"
    "\tserverName=\"TEVMULTI-SRC-SUPPORT\"\n"
    "[SHARE_Photos]\n"
    "\tRunningID=\"3F2A9C10\"\n"
    "\tCompleteID=\"3F2A9C10-photos-0007\"\n"
    "[SHARE_Docs,2026]\n"
    "\tRunningID=\"3F2A9C10\"\n"
    "\tCompleteID=\"3F2A9C10-docs-0012\"\n"
    "[SHARE_]\n"
    "\tRunningID=\"7B41D0E5\"\n"
    "# a comment\n"
    "[SHARE_Scratch]\n"
    "\tRunningID=\"\"\n"
    "\tCompleteID=\"\"\n"
    "[SHARE_Videos]\n"
    "\tRunningID=\"E8F0A6B2\"\n"
    "\tCompleteID=\"E8F0A6B2-videos-0009\"\n"
    "\tOther=\"kept\"\n"
    "[CLIENTID_3F2A9C10]\n"
    "\tServerName=\"alice-laptop\"\n"
    "[CLIENTID_7B41D0E5]\n"
    "\tServerName=\"\"\n"
    "[CLIENTID_]\n"
    "\tServerName=\"nameless\"\n"
    "[Other]\n"
    "\tRunningID=\"3F2A9C10\"\n";

const char kSingleSource[] =
    "[PairedClientInfo]\n"
    "\tclientID=\"90C2E7AA\"\n"
    "\tserverName=\"design-mac\"\n"
    "\tExtra=\"x\"\n"
    "[SHARE_Music]\n"
    "\tRunningID=\"90C2E7AA\"\n"
    "\tCompleteID=\"90C2E7AA-music-0001\"\n"
    "[SHARE_Spare]\n"
    "\tCompleteID=\"old\"\n";

const char kStatus[] =
    "[Server]\n"
    "\tClientID=\"E8F0A6B2\"\n"
    "\tClientName=\"reception-pc\"\n";

[[noreturn]] void Broken(const std::string& what) {
  fprintf(stderr, "fuzz_handlers: invariant broken: %s\n", what.c_str());
  abort();
}

void Check(bool ok, const std::string& what) {
  if (!ok) Broken(what);
}

// Replaces `path` by a rename, so that each version is a new inode.
void Install(const std::string& path, const std::string& text) {
  if (int err = vorn_test::ReplaceByRename(path, text)) {
    Broken("cannot replace " + path + ": " + strerror(err));
  }
}

typedef std::map<std::string, std::string> Pairs;
typedef std::map<std::string, Pairs> Sections;

// The registry as the library reads it; aborts when it does not parse.
Sections ReadRegistry(const std::string& context) {
  Sections out;
  VLIBC_SZLIST* list = VLIBCSzListAlloc(1024);
  Check(list != nullptr, "list alloc");
  Check(VLIBCFileEnumSection(vorn_test::kRegistryPath, &list) >= 0,
        "the registry no longer parses after " + context);
  std::vector<std::string> names;
  for (int i = 0; i < list->count; ++i) names.push_back(list->items[i]);
  VLIBCSzListFree(list);
  for (const std::string& name : names) {
    VLIBC_SZHASH* hash = VLIBCSzHashAlloc(1024);
    Check(hash != nullptr, "hash alloc");
    Check(VLIBCFileGetSection(vorn_test::kRegistryPath, name.c_str(), &hash) >= 0,
          "section " + name + " cannot be read after " + context);
    Pairs& pairs = out[name];
    for (int i = 0, n = VLIBCSzHashCount(hash); i < n; ++i) {
      const char* k = nullptr;
      const char* v = nullptr;
      Check(VLIBCSzHashGetAt(hash, i, &k, &v) >= 0, "hash read");
      pairs[k] = v;
    }
    VLIBCSzHashFree(hash);
  }
  return out;
}

bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, strlen(prefix), prefix) == 0;
}

void CheckDeleteResult(const Sections& before, const Sections& after) {
  for (const auto& sec : before) {
    auto it = after.find(sec.first);
    Check(it != after.end(), "delete removed section " + sec.first);
    const bool share = StartsWith(sec.first, "SHARE_");
    const bool info = sec.first == "PairedClientInfo";
    for (const auto& kv : sec.second) {
      auto now = it->second.find(kv.first);
      Check(now != it->second.end(), "delete removed key " + kv.first + " of " + sec.first);
      const bool clearable = share && (kv.first == "RunningID" || kv.first == "CompleteID");
      const bool convertible = info && (kv.first == "clientID" || kv.first == "serverName");
      if (clearable) {
        Check(now->second == kv.second || now->second.empty(),
              "delete set " + kv.first + " of " + sec.first + " to non-empty " + now->second);
      } else if (!convertible) {
        Check(now->second == kv.second, "delete changed " + kv.first + " of " + sec.first);
      }
    }
    for (const auto& kv : it->second) {
      if (sec.second.count(kv.first) != 0) continue;
      Check((share && (kv.first == "RunningID" || kv.first == "CompleteID") && kv.second.empty()) ||
                (info && (kv.first == "clientID" || kv.first == "serverName")),
            "delete added key " + kv.first + " to " + sec.first);
    }
  }
  for (const auto& sec : after) {
    Check(before.count(sec.first) != 0 || StartsWith(sec.first, "CLIENTID_"),
          "delete added section " + sec.first);
  }
}

void CheckNothingLeft(const char* method) {
  static const struct {
    VLIBC_RESOURCE res;
    const char* name;
  } kResources[] = {{VLIBC_RES_HASH, "hash"},
                    {VLIBC_RES_LIST, "list"},
                    {VLIBC_RES_STRING, "formatted string"},
                    {VLIBC_RES_SEM_OPEN, "semaphore handle"},
                    {VLIBC_RES_SEM_HELD, "semaphore hold"}};
  for (const auto& r : kResources) {
    Check(VLIBCDebugLive(r.res) == 0, std::string(method) + " left a " + r.name + " behind");
  }
  Check(TevSvrDebugLive() == 0, std::string(method) + " did not give back a status record");
}

std::string ReadText(const char* path) { return vorn_test::ReadWholeFile(path); }

void RunOne(const char* method, VORN::APIHandler handler, const Json::Value& params,
            const char* registry) {
  Install(vorn_test::kRegistryPath, registry);
  const Sections before = ReadRegistry("restoring it");
  VORN::APIRequest request(params);
  VORN::APIResponse response;
  try {
    handler(&request, &response);
  } catch (const std::exception& e) {
    Broken(std::string(method) + " threw: " + e.what());
  } catch (...) {
    Broken(std::string(method) + " threw a non-exception");
  }
  Check(response.OutcomeCount() == 1,
        std::string(method) + " set " + std::to_string(response.OutcomeCount()) + " outcomes");
  Check(response.IsSuccess() || response.ErrorCode() != 0,
        std::string(method) + " failed without a code");
  CheckNothingLeft(method);
  const std::string what = std::string(method) + " on params " + params.toStyledString();
  if (handler == DeletePairV1) {
    CheckDeleteResult(before, ReadRegistry(what));
  } else {
    Check(ReadText(vorn_test::kRegistryPath) == registry, what + " changed the registry");
  }
  vorn_test::ClearSyslog();  // the capture would otherwise grow without end
}

std::unique_ptr<Json::CharReader> ParamsReader() {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder["strictRoot"] = false;
  builder["stackLimit"] = kJsonDepthLimit;
  return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorn_test::EnterIsolation();
  Install(vorn_test::kStatusPath, kStatus);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::unique_ptr<Json::CharReader> reader = ParamsReader();
  const char* text = reinterpret_cast<const char*>(data);
  Json::Value params;
  std::string errors;
  try {
    if (!reader->parse(text, text + size, &params, &errors)) return 0;
  } catch (const Json::Exception&) {
    return 0;  // nested past the limit
  }
  for (const char* registry : {kMultiSource, kSingleSource}) {
    RunOne("list", ListPairV1, params, registry);
    RunOne("get", GetPairV1, params, registry);
    RunOne("delete", DeletePairV1, params, registry);
  }
  return 0;
}

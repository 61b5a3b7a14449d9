// The module loader: dlopen, table reading and dispatch.
#include "platform/webapi/module_loader.h"

#include <dlfcn.h>

#include <limits>
#include <set>
#include <utility>

#include "support/unique_library.h"

namespace VORN {

using vorn_support::UniqueLibrary;

namespace {

void SetError(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
}

bool IsEndRecord(const APIMethod& record) {
  return record.api == nullptr && record.version == 0 && record.method == nullptr &&
         record.handler == nullptr;
}

std::string Describe(const std::string& api, int version, const std::string& method) {
  return api + " v" + std::to_string(version) + " " + method;
}

}  // namespace

ModuleLoader::ModuleLoader() = default;

ModuleLoader::~ModuleLoader() {
  methods_.clear();
  while (!libraries_.empty()) libraries_.pop_back();  // unloaded in reverse load order
}

bool ModuleLoader::Load(const std::string& path, std::string* error) {
  // dlopen searches the library path for a name without a slash; a module
  // is always a file, so make a bare name relative to the working directory.
  std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  dlerror();
  UniqueLibrary lib(dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!lib) {
    const char* why = dlerror();
    SetError(error, "cannot load module " + path + ": " + (why != nullptr ? why : "unknown error"));
    return false;
  }
  for (const UniqueLibrary& loaded : libraries_) {
    if (loaded.get() == lib.get()) {  // lib's owner drops the reference this call added
      SetError(error, "module " + path + " is already loaded");
      return false;
    }
  }

  dlerror();
  void* sym = dlsym(lib.get(), "GetAPITable");
  if (sym == nullptr) {
    SetError(error, "module " + path + " has no GetAPITable");
    return false;
  }
  VORN_GetAPITableFn get_table = reinterpret_cast<VORN_GetAPITableFn>(sym);
  const APIMethod* table = get_table();
  if (table == nullptr) {
    SetError(error, "module " + path + ": GetAPITable returned no table");
    return false;
  }

  // Records point into the library: every message is built before it is
  // unloaded.
  std::vector<Method> found;
  std::set<Key> keys;
  std::string refusal;
  size_t i = 0;
  for (; i < kMaxRecords && refusal.empty(); ++i) {
    const APIMethod& record = table[i];
    if (IsEndRecord(record)) break;
    if (record.api == nullptr || record.method == nullptr || record.handler == nullptr) {
      refusal = "malformed method table record " + std::to_string(i);
      break;
    }
    Key key(record.api, record.version, record.method);
    auto earlier = methods_.find(key);
    if (earlier != methods_.end()) {
      refusal = Describe(record.api, record.version, record.method) + " already answered by " +
                earlier->second.module;
    } else if (!keys.insert(key).second) {
      refusal = Describe(record.api, record.version, record.method) + " listed twice";
    } else {
      found.push_back(Method{record.api, record.version, record.method, record.handler, path});
    }
  }
  if (refusal.empty() && i == kMaxRecords) refusal = "method table has no end record";
  if (!refusal.empty()) {
    SetError(error, "module " + path + ": " + refusal);
    return false;
  }

  // An accepted module stays mapped until the process exits, and so do the
  // libraries it brought in: memory that their static state holds stays
  // reachable, and nothing of theirs can run after being unmapped.
  // (The owner drops the reference this dlopen adds; the library stays.)
  UniqueLibrary pinned(dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE));

  for (Method& m : found) {
    Key key(m.api, m.version, m.method);
    methods_.emplace(std::move(key), std::move(m));
  }
  libraries_.push_back(std::move(lib));
  return true;
}

ModuleLoader::Lookup ModuleLoader::Find(const std::string& api, int version,
                                        const std::string& method, APIHandler* handler) const {
  auto it = methods_.find(Key(api, version, method));
  if (it != methods_.end()) {
    *handler = it->second.handler;
    return Lookup::kFound;
  }
  // Tell apart what is missing, for a precise message.
  bool api_known = false;
  bool version_known = false;
  for (auto m = methods_.lower_bound(Key(api, std::numeric_limits<int>::min(), std::string()));
       m != methods_.end() && std::get<0>(m->first) == api; ++m) {
    api_known = true;
    if (std::get<1>(m->first) == version) version_known = true;
  }
  if (!api_known) return Lookup::kUnknownApi;
  if (!version_known) return Lookup::kUnknownVersion;
  return Lookup::kUnknownMethod;
}

ModuleLoader::Lookup ModuleLoader::Dispatch(const std::string& api, int version,
                                            const std::string& method, APIRequest* request,
                                            APIResponse* response) const {
  APIHandler handler = nullptr;
  Lookup lookup = Find(api, version, method, &handler);
  if (lookup == Lookup::kFound) handler(request, response);
  return lookup;
}

std::vector<ModuleLoader::Method> ModuleLoader::Methods() const {
  std::vector<Method> all;
  all.reserve(methods_.size());
  for (const auto& entry : methods_) all.push_back(entry.second);
  return all;
}

const char* ModuleLoader::LookupText(Lookup lookup) {
  switch (lookup) {
    case Lookup::kFound:
      return "found";
    case Lookup::kUnknownApi:
      return "unknown API";
    case Lookup::kUnknownVersion:
      return "unknown API version";
    case Lookup::kUnknownMethod:
      return "unknown method";
  }
  return "unknown";
}

}  // namespace VORN

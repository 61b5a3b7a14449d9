// Helpers shared by the tests of the core utility library stand-in: a
// fixture with a registry-like file under /usr/vorn/etc and readers that
// turn the library's hashes and lists into plain C++ values.
#ifndef VORN_TESTS_PLATFORM_VLIBC_TEST_UTIL_H_
#define VORN_TESTS_PLATFORM_VLIBC_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "harness/harness.h"
#include "platform/vlibc.h"
#include "testkit/files.h"

namespace vlibc_test {

constexpr const char kTemplate[] = "\t%s=\"%s\"\n";

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The section names of `path` in file order; *rc gets the library's result.
inline std::vector<std::string> Enum(const std::string& path, int* rc) {
  std::vector<std::string> names;
  VLIBC_SZLIST* list = VLIBCSzListAlloc(1024);
  if (list == nullptr) {
    *rc = -1000;
    return names;
  }
  *rc = VLIBCFileEnumSection(path.c_str(), &list);
  for (int i = 0; i < list->count; ++i) names.emplace_back(list->items[i]);
  VLIBCSzListFree(list);
  return names;
}

// The pairs of one section in hash order; *rc gets the library's result.
inline Pairs Get(const std::string& path, const std::string& section, int* rc) {
  Pairs pairs;
  VLIBC_SZHASH* hash = VLIBCSzHashAlloc(1024);
  if (hash == nullptr) {
    *rc = -1000;
    return pairs;
  }
  *rc = VLIBCFileGetSection(path.c_str(), section.c_str(), &hash);
  for (int i = 0; i < VLIBCSzHashCount(hash); ++i) {
    const char* k = nullptr;
    const char* v = nullptr;
    VLIBCSzHashGetAt(hash, i, &k, &v);
    pairs.emplace_back(k, v);
  }
  VLIBCSzHashFree(hash);
  return pairs;
}

using vorn_test::DirEntries;

// A hash holding `pairs`, freed on destruction.
class Hash {
 public:
  explicit Hash(const Pairs& pairs = {}) : hash_(VLIBCSzHashAlloc(1024)) {
    for (const auto& p : pairs) VLIBCSzHashSetValue(&hash_, p.first.c_str(), p.second.c_str());
  }
  ~Hash() { VLIBCSzHashFree(hash_); }
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;
  VLIBC_SZHASH* get() const { return hash_; }

 private:
  VLIBC_SZHASH* hash_;
};

// Fixture: one file under /usr/vorn/etc in the test's own tmpfs.
class FileTest : public vorn_test::IsolatedTest {
 protected:
  const std::string path_ = std::string(vorn_test::kEtcDir) + "/test.info";

  void Put(const std::string& text) { vorn_test::WriteFile(path_, text); }
  std::string Text() { return vorn_test::ReadFile(path_); }
  bool Exists() {
    bool exists = false;
    vorn_test::ReadFile(path_, &exists);
    return exists;
  }
  int Set(const std::string& section, const std::string& key, const std::string& value) {
    return VLIBCFileSetSectionValue(path_.c_str(), section.c_str(), key.c_str(), value.c_str(),
                                    kTemplate);
  }
  int Add(const std::string& section, const Pairs& pairs) {
    Hash hash(pairs);
    return VLIBCFileAddSection(path_.c_str(), section.c_str(), hash.get(), 0);
  }
  int Modify(const std::string& section, const Pairs& pairs) {
    Hash hash(pairs);
    return VLIBCIFileModifySection(path_.c_str(), section.c_str(), nullptr, hash.get(), 1, 0);
  }
  std::vector<std::string> Names(int* rc) { return Enum(path_, rc); }
  Pairs Section(const std::string& section, int* rc) { return Get(path_, section, rc); }
};

}  // namespace vlibc_test

#endif  // VORN_TESTS_PLATFORM_VLIBC_TEST_UTIL_H_

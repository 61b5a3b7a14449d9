// Registry text for tests, benchmarks and fuzz seeds: section files in the
// layout the section-file library reads and writes (its contract:
// platform/vlibc/section_format.h), with the registry's own sections.
//
// Thread-safety: plain values; one builder per thread.
#ifndef VORN_TESTS_TESTKIT_REGISTRY_TEXT_H_
#define VORN_TESTS_TESTKIT_REGISTRY_TEXT_H_

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace vorn_test {

constexpr const char kMultiSourceMarker[] = "TEVMULTI-SRC-SUPPORT";

using Pairs = std::vector<std::pair<std::string, std::string>>;

// One section of a section file: its name and its pairs in file order.
struct Section {
  std::string name;
  Pairs pairs;
};

// "SHARE_<share>" with "RunningID" (the paired client) and "CompleteID".
Section ShareSection(const std::string& share, const std::string& running_id,
                     const std::string& complete_id);
// "CLIENTID_<id>" with "ServerName".
Section ClientSection(const std::string& id, const std::string& server_name);
// "PairedClientInfo" of the multi-source layout ("clientID" and
// "serverName" the marker).
Section MultiSourceInfo();
// "PairedClientInfo" of the single-source layout naming one client.
Section SingleSourceInfo(const std::string& client_id, const std::string& server_name);

// A client ID in the service's style, 8-4-12 upper-case hex digits, drawn
// from `rng` (the same draws give the same ID).
std::string RandomClientId(std::mt19937_64* rng);

// Appends the lines of `section` to `text`.
void AppendSection(const Section& section, std::string* text);
// The text of a whole file.
std::string RenderSections(const std::vector<Section>& sections);

// A registry built section by section, for texts too large to hold twice.
class RegistryText {
 public:
  RegistryText& Add(const Section& section) {
    AppendSection(section, &text_);
    return *this;
  }
  RegistryText& Share(const std::string& share, const std::string& running_id,
                      const std::string& complete_id) {
    return Add(ShareSection(share, running_id, complete_id));
  }
  RegistryText& Client(const std::string& id, const std::string& server_name) {
    return Add(ClientSection(id, server_name));
  }
  RegistryText& MultiSource() { return Add(MultiSourceInfo()); }
  // Raw lines (comments, blank lines, deliberately broken lines).
  RegistryText& Raw(const std::string& lines) {
    text_ += lines;
    return *this;
  }

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace vorn_test

#endif  // VORN_TESTS_TESTKIT_REGISTRY_TEXT_H_

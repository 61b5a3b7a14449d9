// Registry text for tests.

#include "testkit/registry_text.h"

namespace vorn_test {

Section ShareSection(const std::string& share, const std::string& running_id,
                     const std::string& complete_id) {
  return {"SHARE_" + share, {{"RunningID", running_id}, {"CompleteID", complete_id}}};
}

Section ClientSection(const std::string& id, const std::string& server_name) {
  return {"CLIENTID_" + id, {{"ServerName", server_name}}};
}

Section MultiSourceInfo() {
  return {"PairedClientInfo",
          {{"clientID", kMultiSourceMarker}, {"serverName", kMultiSourceMarker}}};
}

Section SingleSourceInfo(const std::string& client_id, const std::string& server_name) {
  return {"PairedClientInfo", {{"clientID", client_id}, {"serverName", server_name}}};
}

void AppendSection(const Section& section, std::string* text) {
  *text += '[';
  *text += section.name;
  *text += "]\n";
  for (const auto& pair : section.pairs) {
    *text += '\t';
    *text += pair.first;
    *text += "=\"";
    *text += pair.second;
    *text += "\"\n";
  }
}

std::string RenderSections(const std::vector<Section>& sections) {
  std::string text;
  for (const Section& s : sections) AppendSection(s, &text);
  return text;
}

std::string RandomClientId(std::mt19937_64* rng) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string id;
  for (int part : {8, 4, 12}) {
    if (!id.empty()) id += '-';
    for (int i = 0; i < part; ++i) id += kDigits[(*rng)() % 16];
  }
  return id;
}

}  // namespace vorn_test

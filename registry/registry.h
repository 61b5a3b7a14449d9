// The pairing registry as the methods address it: its fixed path, its
// semaphore key, section prefixes, keys and the multi-source marker.
//
// Internal to the module (not exported). Thread-safety: constants only.
#ifndef VORN_REGISTRY_REGISTRY_H_
#define VORN_REGISTRY_REGISTRY_H_

#include <cstring>

namespace VORN_TEV {
namespace registry {

constexpr const char kPath[] = "/usr/vorn/etc/vornTEV.info";
constexpr int kSemKey = 0x02980298;
constexpr int kAllocSize = 1024;
constexpr const char kValueLine[] = "\t%s=\"%s\"\n";

constexpr const char kSharePrefix[] = "SHARE_";
constexpr size_t kSharePrefixLen = sizeof(kSharePrefix) - 1;
constexpr const char kClientPrefix[] = "CLIENTID_";
constexpr size_t kClientPrefixLen = sizeof(kClientPrefix) - 1;
constexpr const char kClientSectionFormat[] = "CLIENTID_%s";
constexpr const char kPairedClientInfo[] = "PairedClientInfo";

constexpr const char kRunningId[] = "RunningID";
constexpr const char kCompleteId[] = "CompleteID";
constexpr const char kServerName[] = "ServerName";    // in client sections
constexpr const char kPairedClientId[] = "clientID";  // in PairedClientInfo
constexpr const char kPairedServerName[] = "serverName";
constexpr const char kMultiSrcMarker[] = "TEVMULTI-SRC-SUPPORT";
constexpr const char kIdTypeShare[] = "sync_share";

inline bool IsShareSection(const char* name) {
  return std::strncmp(name, kSharePrefix, kSharePrefixLen) == 0;
}
inline bool IsClientSection(const char* name) {
  return std::strncmp(name, kClientPrefix, kClientPrefixLen) == 0;
}

}  // namespace registry
}  // namespace VORN_TEV

#endif  // VORN_REGISTRY_REGISTRY_H_

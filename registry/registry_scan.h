// VORN_TEV::RegistryScan: one pass over the pairing registry's sections:
// enumerate them, read each share section (and, when asked, each client
// section) in file order, and hand the one value that matters to the caller.
//
// The scan owns the string hash and list that carry the sections (in their
// guards). It logs
// its own failures as "<source>:<line> <message>", with the caller's source
// name and line numbers, and answers them with the module's codes: 403 when
// the hash or the list cannot be allocated, 705 when the sections cannot be
// enumerated, 709 when a section cannot be read.
//
// While the list lives, the library reads every section from the version
// that was enumerated; Release() (or the destructor) frees the list and
// then the hash, which ends that and gives the version back.
//
// Thread-safety: a scan belongs to one call and one thread.
#ifndef VORN_REGISTRY_REGISTRY_SCAN_H_
#define VORN_REGISTRY_REGISTRY_SCAN_H_

#include <optional>
#include <string>

#include "common/errors.h"
#include "platform/vlibc.h"
#include "registry/registry.h"
#include "registry/vlibc_guard.h"

namespace VORN_TEV {

// The log line numbers of one caller's scan, as operators know them.
struct ScanLines {
  int hash_alloc;
  int list_alloc;
  int enumerate;
  int share_section;
  int client_section;  // unused by a scan of share sections only
};

class RegistryScan {
 public:
  // When a section read fails, log at once (kLogAtOnce), or keep the
  // failure for LogReadFailure() so that the caller can first finish what
  // the sections read before it asked for.
  enum ReadFailureLog { kLogAtOnce, kLogLater };

  // Allocates nothing yet. `source` must outlive the scan.
  RegistryScan(const char* source, const ScanLines& lines, ReadFailureLog log = kLogAtOnce);
  RegistryScan(const RegistryScan&) = delete;
  RegistryScan& operator=(const RegistryScan&) = delete;

  // Allocates the hash, then the list, and enumerates the registry's
  // sections. 0, 403 or 705 (logged).
  int Enumerate();

  // Reads, in file order, every share section and every client section and
  // calls on_share(section, running_id) or on_client(section, server_name)
  // with the section's full name (valid until Release) and the value of
  // "RunningID" or "ServerName" (valid during the call; null when the key
  // is absent). Stops at the first section that cannot be read: 709.
  template <typename OnShare, typename OnClient>
  int ReadSections(OnShare&& on_share, OnClient&& on_client);
  // The same for share sections only; client sections are not read.
  template <typename OnShare>
  int ReadShareSections(OnShare&& on_share);

  // Logs the read failure kept under kLogLater and returns its 709.
  int LogReadFailure();

  // Frees the list and then the hash, if they were allocated.
  void Release();

 private:
  // Empties the hash and reads `section` into it; on failure logs (or
  // keeps) the failure with `line` and returns false.
  bool Read(const char* section, int line);

  const char* source_;
  ScanLines lines_;
  ReadFailureLog log_;
  // Declared in this order so that the list goes first, then the hash.
  std::optional<HashGuard> hash_;
  std::optional<ListGuard> list_;
  std::string failed_section_;  // kLogLater only
  int failed_line_ = 0;
};

template <typename OnShare, typename OnClient>
int RegistryScan::ReadSections(OnShare&& on_share, OnClient&& on_client) {
  const int count = list_->count();
  for (int i = 0; i < count; ++i) {
    const char* section = list_->at(i);
    if (registry::IsShareSection(section)) {
      if (!Read(section, lines_.share_section)) return kErrReadSection;
      on_share(section, VLIBCSzHashGetValue(hash_->get(), registry::kRunningId));
    } else if (registry::IsClientSection(section)) {
      if (!Read(section, lines_.client_section)) return kErrReadSection;
      on_client(section, VLIBCSzHashGetValue(hash_->get(), registry::kServerName));
    }
  }
  return kOk;
}

template <typename OnShare>
int RegistryScan::ReadShareSections(OnShare&& on_share) {
  const int count = list_->count();
  for (int i = 0; i < count; ++i) {
    const char* section = list_->at(i);
    if (!registry::IsShareSection(section)) continue;
    if (!Read(section, lines_.share_section)) return kErrReadSection;
    on_share(section, VLIBCSzHashGetValue(hash_->get(), registry::kRunningId));
  }
  return kOk;
}

}  // namespace VORN_TEV

#endif  // VORN_REGISTRY_REGISTRY_SCAN_H_

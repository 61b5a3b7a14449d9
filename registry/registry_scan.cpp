/*
 * Implements the non-template steps of a registry scan. Enumerate must return success before
 * sections are read, since the read loops use its list and hash without checking them, and Read
 * refills that one hash for each section.
 */
#include "registry/registry_scan.h"

#include "common/tev_log.h"

namespace VORN_TEV {

RegistryScan::RegistryScan(const char* source, const ScanLines& lines, ReadFailureLog log)
    : source_(source), lines_(lines), log_(log) {}

int RegistryScan::Enumerate() {
  hash_.emplace(registry::kAllocSize);
  if (!hash_->ok()) {
    TEV_LOG_ERR(source_, lines_.hash_alloc, "Failed to malloc of hash.");
    return kErrOutOfMemory;
  }
  list_.emplace(registry::kAllocSize);
  if (!list_->ok()) {
    TEV_LOG_ERR(source_, lines_.list_alloc, "Failed to malloc of list.");
    return kErrOutOfMemory;
  }
  if (VLIBCFileEnumSection(registry::kPath, list_->addr()) < 0) {
    TEV_LOG_ERR(source_, lines_.enumerate, "Fail to enumerate vornTEV.info sections.");
    return kErrEnumSection;
  }
  return kOk;
}

bool RegistryScan::Read(const char* section, int line) {
  // Keeps a value left by the previous section from passing for one that this section lacks.
  VLIBCHashRemoveAll(hash_->get());
  if (VLIBCFileGetSection(registry::kPath, section, hash_->addr()) >= 0) return true;
  if (log_ == kLogAtOnce) {
    TEV_LOG_ERR(source_, line, "Failed to get section[%s] value.", section);
  } else {
    // Copied, because the list that holds the name may be released before LogReadFailure runs.
    failed_section_ = section;
    failed_line_ = line;
  }
  return false;
}

int RegistryScan::LogReadFailure() {
  TEV_LOG_ERR(source_, failed_line_, "Failed to get section[%s] value.", failed_section_.c_str());
  return kErrReadSection;
}

void RegistryScan::Release() {
  list_.reset();
  hash_.reset();
}

}  // namespace VORN_TEV

// RAII owners of core utility library handles, so that every hash, list,
// formatted string and semaphore hold is released on every path.
//
// Each guard owns at most one handle and releases it in its destructor;
// none is copyable. Thread-safety: a guard belongs to one thread.
#ifndef VORN_REGISTRY_VLIBC_GUARD_H_
#define VORN_REGISTRY_VLIBC_GUARD_H_

#include "platform/vlibc.h"

namespace VORN_TEV {

// A string hash. Allocates on construction; check with ok().
class HashGuard {
 public:
  explicit HashGuard(int size) : hash_(VLIBCSzHashAlloc(size)) {}
  ~HashGuard() {
    if (hash_ != nullptr) VLIBCSzHashFree(hash_);
  }
  HashGuard(const HashGuard&) = delete;
  HashGuard& operator=(const HashGuard&) = delete;

  bool ok() const { return hash_ != nullptr; }
  VLIBC_SZHASH* get() const { return hash_; }
  // For calls that may replace the handle.
  VLIBC_SZHASH** addr() { return &hash_; }

 private:
  VLIBC_SZHASH* hash_;
};

// A string list. Allocates on construction; check with ok().
class ListGuard {
 public:
  explicit ListGuard(int size) : list_(VLIBCSzListAlloc(size)) {}
  ~ListGuard() {
    if (list_ != nullptr) VLIBCSzListFree(list_);
  }
  ListGuard(const ListGuard&) = delete;
  ListGuard& operator=(const ListGuard&) = delete;

  bool ok() const { return list_ != nullptr; }
  VLIBC_SZLIST* get() const { return list_; }
  VLIBC_SZLIST** addr() { return &list_; }
  int count() const { return list_->count; }
  const char* at(int i) const { return list_->items[i]; }

 private:
  VLIBC_SZLIST* list_;
};

// A string made by VLIBCStrGet; given back with VLIBCStrPut.
class StrGuard {
 public:
  explicit StrGuard(char* s) : s_(s) {}
  ~StrGuard() {
    if (s_ != nullptr) VLIBCStrPut(s_);
  }
  StrGuard(const StrGuard&) = delete;
  StrGuard& operator=(const StrGuard&) = delete;

  const char* get() const { return s_; }

 private:
  char* s_;
};

// An open handle of the system semaphore; closed on destruction.
class SemHandle {
 public:
  explicit SemHandle(int key) : handle_(VLIBCSemOpen(key)) {}
  ~SemHandle() {
    if (handle_ >= 0) VLIBCSemClose(handle_);
  }
  SemHandle(const SemHandle&) = delete;
  SemHandle& operator=(const SemHandle&) = delete;

  bool ok() const { return handle_ >= 0; }
  int get() const { return handle_; }

 private:
  int handle_;
};

// A hold of an open semaphore: locks on construction, unlocks on
// destruction when the lock was taken. Check with ok(): a failed lock (for
// example a semaphore removed while waiting) holds nothing, and nothing may
// be written under it. Declare it after the SemHandle so it is released
// first.
class SemLock {
 public:
  explicit SemLock(const SemHandle& sem) : handle_(sem.get()), held_(VLIBCSemLock(handle_) >= 0) {}
  ~SemLock() {
    if (held_) VLIBCSemUnlock(handle_);
  }
  SemLock(const SemLock&) = delete;
  SemLock& operator=(const SemLock&) = delete;

  bool ok() const { return held_; }

 private:
  int handle_;
  bool held_;
};

}  // namespace VORN_TEV

#endif  // VORN_REGISTRY_VLIBC_GUARD_H_

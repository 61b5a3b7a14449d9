// RAII owners of core utility library handles, so that every hash, list,
// formatted string and semaphore hold is released on every path.
//
// Each guard owns at most one handle and releases it in its destructor;
// none is copyable. Thread-safety: a guard belongs to one thread.
#ifndef VORN_REGISTRY_VLIBC_GUARD_H_
#define VORN_REGISTRY_VLIBC_GUARD_H_

#include <errno.h>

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

// A hold of an open semaphore: locks on construction, waiting at most the
// library's lock bound, and unlocks on destruction when the lock was taken.
// Check with ok(): a failed lock (a semaphore removed while waiting, or
// held by another writer past the bound: timed_out()) holds nothing, and
// nothing may be written under it. Declare it after the SemHandle so it is
// released first.
class SemLock {
 public:
  explicit SemLock(const SemHandle& sem) : handle_(sem.get()), rc_(VLIBCSemTimedLock(handle_)) {}
  ~SemLock() {
    if (rc_ >= 0) VLIBCSemUnlock(handle_);
  }
  SemLock(const SemLock&) = delete;
  SemLock& operator=(const SemLock&) = delete;

  bool ok() const { return rc_ >= 0; }
  bool timed_out() const { return rc_ == -ETIMEDOUT; }

 private:
  int handle_;
  int rc_;
};

// The calling thread's writes to one file, from construction to Commit(),
// as one replacement of the file (a write group of the library). Declare it
// after the SemLock: a group lives inside a hold of the semaphore. When the
// group cannot be opened the writes are each durable on their own, and
// Commit() has nothing to do. A group not committed is dropped on
// destruction.
class WriteGroup {
 public:
  explicit WriteGroup(const char* path) : open_(VLIBCFileGroupBegin(path) == 0) {}
  ~WriteGroup() {
    if (open_) VLIBCFileGroupAbort();
  }
  WriteGroup(const WriteGroup&) = delete;
  WriteGroup& operator=(const WriteGroup&) = delete;

  // Writes what the group holds; 0, or the library's negative result, when
  // nothing of the group reached the file (or only a failed flush of the
  // directory kept it from being durable).
  int Commit() {
    if (!open_) return 0;
    open_ = false;
    return VLIBCFileGroupCommit();
  }

 private:
  bool open_;
};

}  // namespace VORN_TEV

#endif  // VORN_REGISTRY_VLIBC_GUARD_H_

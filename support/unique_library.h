// UniqueLibrary: sole owner of one dlopen(3) reference, dropped with
// dlclose when the owner goes. Move-only; Release() hands the reference to
// the caller (to keep a library loaded for the life of the process, say).
//
// Thread-safety: none of its own; one owner, like the handle.
#ifndef VORN_SUPPORT_UNIQUE_LIBRARY_H_
#define VORN_SUPPORT_UNIQUE_LIBRARY_H_

#include <dlfcn.h>

namespace vorn_support {

class UniqueLibrary {
 public:
  UniqueLibrary() = default;
  explicit UniqueLibrary(void* handle) : handle_(handle) {}
  ~UniqueLibrary() { Reset(); }
  UniqueLibrary(UniqueLibrary&& other) noexcept : handle_(other.Release()) {}
  UniqueLibrary& operator=(UniqueLibrary&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueLibrary(const UniqueLibrary&) = delete;
  UniqueLibrary& operator=(const UniqueLibrary&) = delete;

  void* get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

  void* Release() {
    void* handle = handle_;
    handle_ = nullptr;
    return handle;
  }
  void Reset(void* handle = nullptr) {
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = handle;
  }

 private:
  void* handle_ = nullptr;
};

}  // namespace vorn_support

#endif  // VORN_SUPPORT_UNIQUE_LIBRARY_H_

// Read pins.

#include "platform/vlibc/read_pin.h"

#include <string.h>

#include <atomic>
#include <new>
#include <string>
#include <utility>

namespace vlibc {
namespace {

struct Pin {
  Pin(const char* p, std::shared_ptr<const ParsedFile> f) : path(p), file(std::move(f)) {}

  const std::string path;
  const std::shared_ptr<const ParsedFile> file;
  // Cleared by whichever side ends the pin first; the other side may still hold its reference, so
  // the object outlives this flag.
  std::atomic<bool> alive{true};
  std::atomic<int> refs{2};  // the list's and the thread's
};

void Release(Pin* pin) {
  // Acquire-release ordering makes the other holder's last use of the pin happen before the
  // delete.
  if (pin->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete pin;
}

// The calling thread's reference to its current pin.
struct ThreadPin {
  Pin* pin = nullptr;
  size_t cursor = 0;  // see PinnedVersion

  ~ThreadPin() { Drop(); }
  void Drop() {
    if (pin == nullptr) return;
    Pin* p = pin;
    pin = nullptr;
    Release(p);
  }
};

thread_local ThreadPin t_current;

// The pin in words 2-3 of the list record (reserved for the library).
static_assert(sizeof(VLIBC_SZLIST::reserved) >= sizeof(Pin*), "room for the pin pointer");

Pin* ListPin(const VLIBC_SZLIST* list) {
  Pin* pin;
  memcpy(&pin, list->reserved, sizeof pin);
  return pin;
}

void SetListPin(VLIBC_SZLIST* list, Pin* pin) { memcpy(list->reserved, &pin, sizeof pin); }

}  // namespace

void PinToList(VLIBC_SZLIST* list, const char* path, std::shared_ptr<const ParsedFile> file) {
  // Dropped before the allocation, so a failed one leaves the thread with no pin rather than the
  // previous one.
  t_current.Drop();
  Pin* pin = nullptr;
  try {
    pin = new Pin(path, std::move(file));
  } catch (const std::bad_alloc&) {
    return;
  }
  // Nothing below can throw, so both references counted in `refs` get their holder.
  SetListPin(list, pin);
  t_current.pin = pin;
  t_current.cursor = 0;
}

void EndListPin(VLIBC_SZLIST* list) {
  Pin* pin = ListPin(list);
  if (pin == nullptr) return;
  pin->alive.store(false, std::memory_order_release);
  SetListPin(list, nullptr);
  // On the enumerating thread the count goes 2 to 1 here and 1 to 0 below; on another thread it
  // stops at 1.
  if (t_current.pin == pin) t_current.Drop();
  Release(pin);
}

void EndThreadPin() {
  if (t_current.pin == nullptr) return;
  t_current.pin->alive.store(false, std::memory_order_release);
  t_current.Drop();
}

const ParsedFile* PinnedVersion(const char* path, size_t** cursor) {
  Pin* pin = t_current.pin;
  if (pin == nullptr || path == nullptr) return nullptr;
  if (!pin->alive.load(std::memory_order_acquire)) {
    t_current.Drop();
    return nullptr;
  }
  // A different path leaves the pin and cursor alone, so a scan can resume after it.
  if (strcmp(pin->path.c_str(), path) != 0) return nullptr;
  *cursor = &t_current.cursor;
  // The thread's own reference keeps this pointer valid even if another thread frees the list
  // meanwhile.
  return pin->file.get();
}

}  // namespace vlibc

// String lists. The record is one malloc block: the header words followed by
// the item pointer slots; it grows by realloc, so the handle may move and
// the header words (the read pin in the reserved ones) move with it.

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "platform/vlibc.h"
#include "platform/vlibc/debug_internal.h"
#include "platform/vlibc/read_pin.h"
#include "platform/vlibc/szlist.h"

static_assert(offsetof(VLIBC_SZLIST, count) == 4, "count is the second 32-bit word");
static_assert(offsetof(VLIBC_SZLIST, items) == 24, "items start at the seventh 32-bit word");

namespace {

constexpr int kMinCapacity = 16;
constexpr int kMaxCapacity = 1 << 28;

size_t BytesFor(int capacity) {
  return offsetof(VLIBC_SZLIST, items) + static_cast<size_t>(capacity) * sizeof(char*);
}

}  // namespace

extern "C" {

VLIBC_SZLIST* VLIBCSzListAlloc(int size) {
  if (vlibc::FaultFires(VLIBC_FAULT_LIST_ALLOC)) return nullptr;
  int capacity = size < kMinCapacity ? kMinCapacity : (size > 65536 ? 65536 : size);
  auto* list = static_cast<VLIBC_SZLIST*>(calloc(1, BytesFor(capacity)));
  if (list == nullptr) return nullptr;
  list->capacity = capacity;
  vlibc::LiveAdd(VLIBC_RES_LIST, 1);
  return list;
}

void VLIBCSzListFree(VLIBC_SZLIST* list) {
  if (list == nullptr) return;
  vlibc::EndListPin(list);
  for (int i = 0; i < list->count; ++i) free(list->items[i]);
  free(list);
  vlibc::LiveAdd(VLIBC_RES_LIST, -1);
}

int VLIBCSzListAdd(VLIBC_SZLIST** list, const char* item) {
  if (list == nullptr || *list == nullptr || item == nullptr) return -EINVAL;
  VLIBC_SZLIST* l = *list;
  if (l->count >= l->capacity) {
    if (l->capacity >= kMaxCapacity) return -ENOMEM;
    int capacity = l->capacity * 2;
    auto* grown = static_cast<VLIBC_SZLIST*>(realloc(l, BytesFor(capacity)));
    if (grown == nullptr) return -ENOMEM;
    grown->capacity = capacity;
    l = grown;
    *list = l;
  }
  char* copy = strdup(item);
  if (copy == nullptr) return -ENOMEM;
  l->items[l->count++] = copy;
  return 0;
}

}  // extern "C"

namespace vlibc {

// Frees every item and leaves the list empty.
void ListClear(VLIBC_SZLIST* list) {
  for (int i = 0; i < list->count; ++i) free(list->items[i]);
  list->count = 0;
}

}  // namespace vlibc

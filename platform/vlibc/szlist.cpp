// String lists. The record is one malloc block: the header words followed by
// the item pointer slots; it grows by realloc, so the handle may move and
// the header words (the read pin and the names block in the reserved ones)
// move with it.

#include "platform/vlibc/szlist.h"

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "platform/vlibc.h"
#include "platform/vlibc/debug_internal.h"
#include "platform/vlibc/read_pin.h"

static_assert(offsetof(VLIBC_SZLIST, count) == 4, "count is the second 32-bit word");
static_assert(offsetof(VLIBC_SZLIST, items) == 24, "items start at the seventh 32-bit word");

namespace {

constexpr int kMinCapacity = 16;
constexpr int kMaxCapacity = 1 << 28;
constexpr size_t kBlockWord = 2;  // reserved[2..3]; the pin has [0..1]

// A block of names: its size, then the bytes the items point into.
struct NamesBlock {
  size_t size;
  char bytes[1];
};

static_assert(sizeof(VLIBC_SZLIST::reserved) >= kBlockWord * 4 + sizeof(NamesBlock*),
              "room for the names block pointer");

size_t BytesFor(int capacity) {
  return offsetof(VLIBC_SZLIST, items) + static_cast<size_t>(capacity) * sizeof(char*);
}

NamesBlock* BlockOf(const VLIBC_SZLIST* list) {
  NamesBlock* block;
  memcpy(&block, &list->reserved[kBlockWord], sizeof block);
  return block;
}

void SetBlock(VLIBC_SZLIST* list, NamesBlock* block) {
  memcpy(&list->reserved[kBlockWord], &block, sizeof block);
}

// Grows the record to at least `capacity` slots. 0 or -ENOMEM.
int Grow(VLIBC_SZLIST** list, size_t capacity) {
  if (capacity > static_cast<size_t>(kMaxCapacity)) return -ENOMEM;
  VLIBC_SZLIST* l = *list;
  if (capacity <= static_cast<size_t>(l->capacity)) return 0;
  size_t want = static_cast<size_t>(l->capacity);
  while (want < capacity) want *= 2;
  if (want > static_cast<size_t>(kMaxCapacity)) want = kMaxCapacity;
  auto* grown = static_cast<VLIBC_SZLIST*>(realloc(l, BytesFor(static_cast<int>(want))));
  if (grown == nullptr) return -ENOMEM;
  grown->capacity = static_cast<int>(want);
  *list = grown;
  return 0;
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
  vlibc::ListClear(list);
  free(list);
  vlibc::LiveAdd(VLIBC_RES_LIST, -1);
}

int VLIBCSzListAdd(VLIBC_SZLIST** list, const char* item) {
  if (list == nullptr || *list == nullptr || item == nullptr) return -EINVAL;
  if ((*list)->count >= (*list)->capacity) {
    if (int rc = Grow(list, static_cast<size_t>((*list)->count) + 1)) return rc;
  }
  char* copy = strdup(item);
  if (copy == nullptr) return -ENOMEM;
  VLIBC_SZLIST* l = *list;
  l->items[l->count++] = copy;
  return 0;
}

}  // extern "C"

namespace vlibc {

void ListClear(VLIBC_SZLIST* list) {
  NamesBlock* block = BlockOf(list);
  const uintptr_t begin = reinterpret_cast<uintptr_t>(block == nullptr ? nullptr : block->bytes);
  const uintptr_t end = block == nullptr ? 0 : begin + block->size;
  for (int i = 0; i < list->count; ++i) {
    const uintptr_t item = reinterpret_cast<uintptr_t>(list->items[i]);
    if (item < begin || item >= end) free(list->items[i]);
  }
  list->count = 0;
  free(block);
  SetBlock(list, nullptr);
}

int ListReserve(VLIBC_SZLIST** list, size_t count) { return Grow(list, count); }

char* ListAttachBlock(VLIBC_SZLIST* list, size_t bytes) {
  auto* block = static_cast<NamesBlock*>(malloc(offsetof(NamesBlock, bytes) + bytes + 1));
  if (block == nullptr) return nullptr;
  block->size = bytes;
  free(BlockOf(list));
  SetBlock(list, block);
  return block->bytes;
}

}  // namespace vlibc

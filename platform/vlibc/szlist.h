// Internal operations on the string list record of platform/vlibc.h.
//
// A list's items are either its own copies (VLIBCSzListAdd) or point into
// one block of names that the list owns (ListTakeNames, used by the
// enumeration: one allocation for all section names instead of one each).
// The block's address is in words 4-5 of the record (reserved for the
// library); freeing or clearing the list frees the block and every item
// outside it.
//
// Thread-safety: one list belongs to one thread at a time.
#ifndef VORN_PLATFORM_VLIBC_SZLIST_H_
#define VORN_PLATFORM_VLIBC_SZLIST_H_

#include <errno.h>
#include <stddef.h>
#include <string.h>

#include <string_view>

#include "platform/vlibc.h"

namespace vlibc {

// Frees every item and leaves the list empty; its capacity stays.
void ListClear(VLIBC_SZLIST* list);

// Makes the empty list `*list` hold `count` items, the names produced by
// `name(i)` for i in [0, count), as NUL-terminated strings in one block the
// list owns. 0, or -ENOMEM with the list left empty. `*list` may move.
template <typename NameAt>
int ListTakeNames(VLIBC_SZLIST** list, size_t count, NameAt name);

// The pieces ListTakeNames is made of.
int ListReserve(VLIBC_SZLIST** list, size_t count);
char* ListAttachBlock(VLIBC_SZLIST* list, size_t bytes);

template <typename NameAt>
int ListTakeNames(VLIBC_SZLIST** list, size_t count, NameAt name) {
  size_t bytes = 0;
  for (size_t i = 0; i < count; ++i) bytes += name(i).size() + 1;
  if (int rc = ListReserve(list, count)) return rc;
  char* at = ListAttachBlock(*list, bytes);
  if (at == nullptr) return -ENOMEM;
  for (size_t i = 0; i < count; ++i) {
    std::string_view n = name(i);
    (*list)->items[i] = at;
    memcpy(at, n.data(), n.size());
    at += n.size();
    *at++ = '\0';
  }
  (*list)->count = static_cast<int>(count);
  return 0;
}

}  // namespace vlibc

#endif  // VORN_PLATFORM_VLIBC_SZLIST_H_

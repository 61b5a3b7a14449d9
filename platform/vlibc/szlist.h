// Internal operations on the string list record of platform/vlibc.h.
//
// Thread-safety: one list belongs to one thread at a time.
#ifndef VORN_PLATFORM_VLIBC_SZLIST_H_
#define VORN_PLATFORM_VLIBC_SZLIST_H_

#include "platform/vlibc.h"

namespace vlibc {

// Frees every item and leaves the list empty; its capacity stays.
void ListClear(VLIBC_SZLIST* list);

}  // namespace vlibc

#endif  // VORN_PLATFORM_VLIBC_SZLIST_H_

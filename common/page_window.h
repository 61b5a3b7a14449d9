// The page of a record list that "offset" and "limit" ask for, and the
// member names of a paged result: what JsonSorter's pages and list's own
// page writer share, so that both cut and name a page alike.
//
// Internal to the module. Thread-safety: stateless.
#ifndef VORN_COMMON_PAGE_WINDOW_H_
#define VORN_COMMON_PAGE_WINDOW_H_

#include <cstddef>
#include <cstdint>

namespace VORN_TEV {

// Members of a paged result: the page's records (list names them
// "clients"), their number and the page's first position.
constexpr const char kPageTotal[] = "total";
constexpr const char kPageOffset[] = "offset";

// True when the paging values are out of range: offset < 0 or limit < -1.
inline bool PagingOutOfRange(int offset, int limit) { return offset < 0 || limit < -1; }

// Positions [first, end) of the page of `count` records from `offset`, at
// most `limit` of them (-1: all the rest); empty when offset >= count. The
// caller has checked the range (PagingOutOfRange).
struct PageWindow {
  size_t first;
  size_t end;
};
inline PageWindow PageOf(size_t count, int offset, int limit) {
  const size_t first = static_cast<size_t>(offset) < count ? static_cast<size_t>(offset) : count;
  size_t end = count;
  if (limit != -1) {
    // Both terms are non-negative 32-bit values: the sum cannot overflow.
    const uint64_t want = uint64_t{first} + static_cast<uint64_t>(limit);
    if (want < end) end = static_cast<size_t>(want);
  }
  return PageWindow{first, end};
}

}  // namespace VORN_TEV

#endif  // VORN_COMMON_PAGE_WINDOW_H_

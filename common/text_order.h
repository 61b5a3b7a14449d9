// The order of sort-key texts that VORN_TEV::JsonCompare uses (see
// json_sorter.h), for callers that sort texts they have not yet made into
// records: ASCII letters without regard to case, other bytes by unsigned
// value, a text ending at its first NUL.
//
// Internal to the module. Thread-safety: stateless.
#ifndef VORN_COMMON_TEXT_ORDER_H_
#define VORN_COMMON_TEXT_ORDER_H_

namespace VORN_TEV {

// Negative, 0 or positive as [a, a_end) goes before, with or after
// [b, b_end).
int CompareTextOrder(const char* a, const char* a_end, const char* b, const char* b_end);

}  // namespace VORN_TEV

#endif  // VORN_COMMON_TEXT_ORDER_H_

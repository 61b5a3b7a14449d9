// Sorting and paging of record lists.
//
// VORN_TEV::JsonCompare is the sort criterion: the member to sort by and the
// direction. VORN_TEV::JsonSorter is the ordering functor built on a
// criterion (held by reference, not owned), which also sorts and pages a
// list into a paged result, leaving the caller's list as it was.
//
// Order of values under the sort key. A record's value is its member named
// by the key; a record without it (or that is no object) has the null value.
// Values fall into classes, taken in this order when increasing:
//   1. text: null and strings. Strings compare as strcasecmp compares them
//      (ASCII letters without regard to case, other bytes by unsigned value).
//      Null reads as "", so it goes before every non-empty string; when
//      increasing it also goes before "" itself, when decreasing it equals "".
//   2. the other JSON types, in JsonCpp's type order: integers, unsigned
//      integers, reals, booleans, arrays, objects; within one type by
//      JsonCpp's ordering of values (arrays and objects by size, then member
//      by member), except that a real NaN goes before every other real.
// Decreasing is the reverse of that order (null aside, as said). Both
// directions are strict weak orderings for any mix of values, and no
// comparison throws, so the standard sort is safe whatever the key names.
// Records that compare equal come out of a sort in no particular order.
//
// Thread-safety: both belong to one call and one thread; the criterion must
// not change while a sort runs.
#ifndef VORN_COMMON_JSON_SORTER_H_
#define VORN_COMMON_JSON_SORTER_H_

#include <json/json.h>

#include <string>
#include <vector>

#include "common/tev_export.h"

namespace VORN_TEV {

class TEV_EXPORT JsonCompare {
 public:
  JsonCompare();
  ~JsonCompare();

  void SetSortBy(const std::string& key);
  std::string GetSortBy() const;
  void SetSortDecreasing(bool decreasing);
  bool GetSortDecreasing() const;

  // True when record a goes before record b under the stored key.
  virtual bool Compare(const Json::Value& a, const Json::Value& b) const;
  // True when record a goes before record b under `key`.
  bool CompareByKey(const Json::Value& a, const Json::Value& b, const std::string& key) const;

 private:
  std::string sort_by_;
  bool sort_decreasing_;
};

class TEV_EXPORT JsonSorter {
 public:
  explicit JsonSorter(const JsonCompare& criterion);

  bool operator()(const Json::Value& a, const Json::Value& b) const;

  // Replaces `out` with the page of `items` from `offset`, at most `limit`
  // records (-1: all the rest). -1 when offset < 0 or limit < -1.
  int FilterJson(Json::Value& out, const std::vector<Json::Value>& items, int offset,
                 int limit) const;
  // Sorts a copy of `items` and writes the page as result[key] with "total"
  // and "offset"; limit 0 writes only "total". -1 when out of range.
  int SortAndFilterJsonByKey(Json::Value& result, const std::string& key,
                             const std::vector<Json::Value>& items, int offset, int limit) const;
  // The same for a caller that gives its records up: the page takes them
  // instead of copies, and `items` is left with records in an unspecified
  // (moved-from) state.
  int SortAndFilterJsonByKey(Json::Value& result, const std::string& key,
                             std::vector<Json::Value>&& items, int offset, int limit) const;

 private:
  const JsonCompare& criterion_;
};

}  // namespace VORN_TEV

#endif  // VORN_COMMON_JSON_SORTER_H_

#include "common/json_sorter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <typeinfo>
#include <utility>

#include "common/page_window.h"
#include "common/text_order.h"

namespace VORN_TEV {

namespace {

// A record's value under `key`: its member, or null when the record lacks
// the member or is not an object. Never changes the record.
const Json::Value& KeyValue(const Json::Value& record, const std::string& key) {
  if (!record.isObject()) return Json::Value::nullSingleton();
  const Json::Value* member = record.find(key.data(), key.data() + key.size());
  return member != nullptr ? *member : Json::Value::nullSingleton();
}

bool IsText(const Json::Value& v) { return v.isNull() || v.isString(); }

template <typename T>
int ThreeWay(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Byte-wise order of two character sequences, as JsonCpp orders
// strings: the common prefix first, then the shorter one first.
int CompareBytes(const char* a, size_t alen, const char* b, size_t blen) {
  int c = std::memcmp(a, b, std::min(alen, blen));
  if (c != 0) return c < 0 ? -1 : 1;
  return ThreeWay(alen, blen);
}

// The bytes of a text-class value: a string's, or none for null.
void TextOf(const Json::Value& v, const char** begin, const char** end) {
  *begin = *end = "";
  if (v.isString() && !v.getString(begin, end)) *begin = *end = "";
}

// Compares two values of the text class in text order (text_order.h); a
// null value reads as "".
int CompareText(const Json::Value& a, const Json::Value& b) {
  const char* ab;
  const char* ae;
  const char* bb;
  const char* be;
  TextOf(a, &ab, &ae);
  TextOf(b, &bb, &be);
  return CompareTextOrder(ab, ae, bb, be);
}

// JsonCpp's ordering of values (type first, then value; arrays and objects
// by size, then member by member in key order), except that a real NaN,
// which JsonCpp leaves unordered against every real, goes before every other
// real and equals another NaN.
int CompareValues(const Json::Value& a, const Json::Value& b) {
  if (a.type() != b.type()) return ThreeWay<int>(a.type(), b.type());
  switch (a.type()) {
    case Json::nullValue:
      return 0;
    case Json::intValue:
      return ThreeWay(a.asLargestInt(), b.asLargestInt());
    case Json::uintValue:
      return ThreeWay(a.asLargestUInt(), b.asLargestUInt());
    case Json::realValue: {
      double x = a.asDouble();
      double y = b.asDouble();
      bool xnan = std::isnan(x);
      bool ynan = std::isnan(y);
      if (xnan || ynan) return ThreeWay<int>(!xnan, !ynan);
      return ThreeWay(x, y);
    }
    case Json::booleanValue:
      return ThreeWay(a.asBool(), b.asBool());
    case Json::stringValue: {
      const char* ab = "";
      const char* ae = ab;
      const char* bb = "";
      const char* be = bb;
      if (!a.getString(&ab, &ae)) ab = ae = "";
      if (!b.getString(&bb, &be)) bb = be = "";
      return CompareBytes(ab, static_cast<size_t>(ae - ab), bb, static_cast<size_t>(be - bb));
    }
    case Json::arrayValue: {
      if (a.size() != b.size()) return ThreeWay(a.size(), b.size());
      for (Json::ArrayIndex i = 0; i < a.size(); ++i) {
        int c = CompareValues(a[i], b[i]);
        if (c != 0) return c;
      }
      return 0;
    }
    case Json::objectValue: {
      if (a.size() != b.size()) return ThreeWay(a.size(), b.size());
      // Both iterate in JsonCpp's key order, which CompareBytes reproduces.
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        const char* ka_end = nullptr;
        const char* kb_end = nullptr;
        const char* ka = ia.memberName(&ka_end);
        const char* kb = ib.memberName(&kb_end);
        int c = CompareBytes(ka, static_cast<size_t>(ka_end - ka), kb,
                             static_cast<size_t>(kb_end - kb));
        if (c == 0) c = CompareValues(*ia, *ib);
        if (c != 0) return c;
      }
      return 0;
    }
  }
  return 0;
}

// The three-way order of two sort-key values; see json_sorter.h. With
// `null_before_empty` a null value goes before the empty string instead of
// equalling it.
int CompareKeyValues(const Json::Value& a, const Json::Value& b, bool null_before_empty) {
  bool atext = IsText(a);
  bool btext = IsText(b);
  if (atext && btext) {
    int c = CompareText(a, b);
    if (c == 0 && null_before_empty) c = ThreeWay(a.isString(), b.isString());
    return c;
  }
  if (atext != btext) return atext ? -1 : 1;
  return CompareValues(a, b);
}

// Appends to `out` (an array) the page (PageOf) of `count` items, each as
// item_at(i) gives it. The caller has checked the range.
template <typename ItemAt>
void AppendPage(Json::Value& out, size_t count, int offset, int limit, ItemAt item_at) {
  const PageWindow page = PageOf(count, offset, limit);
  for (size_t i = page.first; i < page.end; ++i) out.append(item_at(i));
}

// A record with its sort-key value looked up once, and for a text-class
// value its bytes, so that a comparison during the sort costs no member
// lookup. Compares exactly as JsonCompare::CompareByKey does.
struct Keyed {
  const Json::Value* record;
  const Json::Value* key;
  const char* text;  // text class only
  const char* text_end;
  bool is_text;
  bool is_string;
};

bool KeyedBefore(const Keyed& a, const Keyed& b, bool decreasing) {
  if (!a.is_text || !b.is_text) {
    const int c = CompareKeyValues(*a.key, *b.key, !decreasing);
    return decreasing ? c > 0 : c < 0;
  }
  int c = CompareTextOrder(a.text, a.text_end, b.text, b.text_end);
  if (c == 0 && !decreasing) c = ThreeWay(a.is_string, b.is_string);
  return decreasing ? c > 0 : c < 0;
}

}  // namespace

JsonCompare::JsonCompare() : sort_by_(), sort_decreasing_(false) {}

JsonCompare::~JsonCompare() = default;

void JsonCompare::SetSortBy(const std::string& key) { sort_by_ = key; }

std::string JsonCompare::GetSortBy() const { return sort_by_; }

void JsonCompare::SetSortDecreasing(bool decreasing) { sort_decreasing_ = decreasing; }

bool JsonCompare::GetSortDecreasing() const { return sort_decreasing_; }

bool JsonCompare::Compare(const Json::Value& a, const Json::Value& b) const {
  return CompareByKey(a, b, sort_by_);
}

bool JsonCompare::CompareByKey(const Json::Value& a, const Json::Value& b,
                               const std::string& key) const {
  const Json::Value& va = KeyValue(a, key);
  const Json::Value& vb = KeyValue(b, key);
  if (sort_decreasing_) return CompareKeyValues(va, vb, false) > 0;
  return CompareKeyValues(va, vb, true) < 0;
}

JsonSorter::JsonSorter(const JsonCompare& criterion) : criterion_(criterion) {}

bool JsonSorter::operator()(const Json::Value& a, const Json::Value& b) const {
  return criterion_.Compare(a, b);
}

int JsonSorter::FilterJson(Json::Value& out, const std::vector<Json::Value>& items, int offset,
                           int limit) const {
  if (PagingOutOfRange(offset, limit)) return -1;
  out = Json::Value(Json::arrayValue);
  AppendPage(out, items.size(), offset, limit,
             [&items](size_t i) -> const Json::Value& { return items[i]; });
  return 0;
}

namespace {

// The records of `items` in page order: sorted when the criterion has a sort
// key, as they came otherwise. Neither the vector nor its records move.
std::vector<const Json::Value*> PageOrder(const JsonSorter& self, const JsonCompare& criterion,
                                          const std::vector<Json::Value>& items) {
  // The sort works on an order of the caller's records, so that neither the
  // caller's vector nor its records move; only the page is copied.
  std::vector<const Json::Value*> order;
  order.reserve(items.size());
  const std::string sort_by = criterion.GetSortBy();
  if (sort_by.empty()) {
    for (const Json::Value& item : items) order.push_back(&item);
  } else if (typeid(criterion) == typeid(JsonCompare)) {
    // The plain criterion: each record's key is looked up once, not at
    // every comparison. The comparisons, and so the order, are the same.
    std::vector<Keyed> keyed;
    keyed.reserve(items.size());
    for (const Json::Value& item : items) {
      Keyed k{&item, &KeyValue(item, sort_by), nullptr, nullptr, false, false};
      k.is_text = IsText(*k.key);
      k.is_string = k.key->isString();
      if (k.is_text) TextOf(*k.key, &k.text, &k.text_end);
      keyed.push_back(k);
    }
    const bool decreasing = criterion.GetSortDecreasing();
    std::sort(keyed.begin(), keyed.end(), [decreasing](const Keyed& a, const Keyed& b) {
      return KeyedBefore(a, b, decreasing);
    });
    for (const Keyed& k : keyed) order.push_back(k.record);
  } else {
    // A derived criterion may order records its own way: ask it.
    for (const Json::Value& item : items) order.push_back(&item);
    const JsonSorter& before = self;
    std::sort(order.begin(), order.end(),
              [&before](const Json::Value* a, const Json::Value* b) { return before(*a, *b); });
  }
  return order;
}

// The steps both SortAndFilterJsonByKey overloads share. `take(record)`
// gives what the page appends for one of the caller's records: a copy, or
// the record itself when the caller gave the records up.
template <typename Take>
int SortAndPage(const JsonSorter& self, const JsonCompare& criterion, Json::Value& result,
                const std::string& key, const std::vector<Json::Value>& items, int offset,
                int limit, Take take) {
  if (PagingOutOfRange(offset, limit)) return -1;
  if (limit == 0) {
    result[kPageTotal] = Json::Value(static_cast<Json::UInt64>(items.size()));
    return 0;
  }
  const std::vector<const Json::Value*> order = PageOrder(self, criterion, items);
  Json::Value& page = result[key];
  page = Json::Value(Json::arrayValue);
  AppendPage(page, order.size(), offset, limit,
             [&order, &take](size_t i) -> decltype(auto) { return take(*order[i]); });
  const Json::UInt64 total = page.size();
  result[kPageTotal] = Json::Value(total);
  result[kPageOffset] = offset;
  return 0;
}

}  // namespace

int JsonSorter::SortAndFilterJsonByKey(Json::Value& result, const std::string& key,
                                       const std::vector<Json::Value>& items, int offset,
                                       int limit) const {
  return SortAndPage(*this, criterion_, result, key, items, offset, limit,
                     [](const Json::Value& record) -> const Json::Value& { return record; });
}

int JsonSorter::SortAndFilterJsonByKey(Json::Value& result, const std::string& key,
                                       std::vector<Json::Value>&& items, int offset,
                                       int limit) const {
  // The caller gave the records up: the page takes them instead of copies.
  // Each record is an element of `items`, which is not const here.
  return SortAndPage(*this, criterion_, result, key, items, offset, limit,
                     [](const Json::Value& record) -> Json::Value&& {
                       return std::move(const_cast<Json::Value&>(record));
                     });
}

}  // namespace VORN_TEV

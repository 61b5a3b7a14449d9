// The scan of one section: the rules of ParsedFile::Parse, line by line,
// keeping only the asked-for section's pairs.

#include "platform/vlibc/section_scan.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <functional>

namespace vlibc {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool Holds(std::string_view s, char c) { return s.find(c) != std::string_view::npos; }

// True when two of `keys` are equal. `keys` may be reordered.
bool HasDuplicate(std::vector<std::string_view>* keys) {
  const size_t count = keys->size();
  if (count < 2) return false;
  if (count <= 16) {
    for (size_t i = 0; i < count; ++i) {
      for (size_t j = i + 1; j < count; ++j) {
        if ((*keys)[i] == (*keys)[j]) return true;
      }
    }
    return false;
  }
  std::sort(keys->begin(), keys->end());
  return std::adjacent_find(keys->begin(), keys->end()) != keys->end();
}

// The section names seen so far, as offsets into the text: open addressing
// with linear probing, a slot holds the name's offset + 1, 0 is free. A name
// ends at its first ']' (names hold none).
class NameSet {
 public:
  NameSet(const char* text, size_t text_size, size_t names) : text_(text), end_(text + text_size) {
    size_t size = 16;
    while (size < names * 2) size *= 2;
    slots_.assign(size, 0);
    mask_ = size - 1;
  }

  // Adds the name at `offset`; false when the set holds it already.
  bool Insert(std::string_view name, size_t offset) {
    size_t at = std::hash<std::string_view>()(name) & mask_;
    while (slots_[at] != 0) {
      if (NameAt(slots_[at] - 1) == name) return false;
      at = (at + 1) & mask_;
    }
    slots_[at] = offset + 1;
    return true;
  }

 private:
  std::string_view NameAt(size_t offset) const {
    const char* begin = text_ + offset;
    const char* close = static_cast<const char*>(memchr(begin, ']', end_ - begin));
    return std::string_view(begin, close - begin);
  }

  const char* text_;
  const char* end_;
  std::vector<size_t> slots_;
  size_t mask_ = 0;
};

}  // namespace

int ScanForSection(std::string_view text, std::string_view name, ScannedSection* out) {
  out->found = false;
  out->insert_at = 0;
  out->pairs.clear();
  const char* p = text.data();
  const size_t n = text.size();
  if (memchr(p, '\0', n) != nullptr) return -EBADMSG;

  size_t headers = n > 0 && p[0] == '[' ? 1 : 0;
  for (const char* q = p;
       (q = static_cast<const char*>(memchr(q, '\n', n - (q - p)))) != nullptr;) {
    ++q;
    if (q == p + n) break;
    headers += *q == '[';
  }
  NameSet names(p, n, headers);
  std::vector<std::string_view> keys;  // of the current section
  bool in_section = false;
  bool in_target = false;

  size_t pos = 0;
  while (pos < n) {
    const char* nl = static_cast<const char*>(memchr(p + pos, '\n', n - pos));
    const size_t end = nl != nullptr ? static_cast<size_t>(nl - p) : n;  // excludes "\n"
    const size_t next = nl != nullptr ? end + 1 : n;

    size_t first = pos;
    while (first < end && IsBlank(p[first])) ++first;
    if (first == end || p[first] == '#' || p[first] == ';') {  // blank or comment
      pos = next;
      continue;
    }

    if (p[pos] == '[') {
      if (end - pos < 2 || p[end - 1] != ']') return -EBADMSG;
      std::string_view header(p + pos + 1, end - pos - 2);
      if (!ValidSectionName(header)) return -EBADMSG;
      if (HasDuplicate(&keys)) return -EBADMSG;
      if (!names.Insert(header, pos + 1)) return -EBADMSG;
      keys.clear();
      in_section = true;
      in_target = header == name;
      if (in_target) {
        out->found = true;
        out->insert_at = next;
      }
    } else if (p[pos] == '\t') {
      if (!in_section) return -EBADMSG;  // value line before any header
      const size_t key_begin = pos + 1;
      const char* eq = static_cast<const char*>(memchr(p + key_begin, '=', end - key_begin));
      if (eq == nullptr) return -EBADMSG;
      const size_t eq_at = static_cast<size_t>(eq - p);
      if (eq_at == key_begin || end < eq_at + 3 || p[eq_at + 1] != '"' || p[end - 1] != '"') {
        return -EBADMSG;
      }
      std::string_view key(p + key_begin, eq_at - key_begin);
      std::string_view value(p + eq_at + 2, end - 1 - (eq_at + 2));
      if (Holds(key, '\r') || Holds(value, '\r')) return -EBADMSG;
      keys.push_back(key);
      if (in_target) {
        out->pairs.push_back(ScannedPair{key, value, pos, next});
        out->insert_at = next;
      }
    } else {
      return -EBADMSG;
    }
    pos = next;
  }
  if (HasDuplicate(&keys)) return -EBADMSG;
  return 0;
}

}  // namespace vlibc

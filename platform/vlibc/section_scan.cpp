// The scan of one section: the lines read by ReadLine, checked as
// ParsedFile::Parse checks them, keeping only the asked-for section's pairs.

#include "platform/vlibc/section_scan.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <functional>

#include "support/tagged_index.h"

namespace vlibc {
namespace {

// True when two of `keys` are equal.
bool HasDuplicate(const std::vector<std::string_view>& keys) {
  return HasDuplicateKey(keys.size(), [&keys](size_t i) { return keys[i]; });
}

// The section names seen so far, as offsets into the text, found through a
// tagged index. A name ends at its first ']' (names hold none).
class NameSet {
 public:
  // For at most `names` names.
  NameSet(const char* text, size_t text_size, size_t names) : text_(text), end_(text + text_size) {
    index_.Reset(names);
    offsets_.reserve(names);
  }

  // Adds the name at `offset`; false when the set holds it already.
  bool Insert(std::string_view name, size_t offset) {
    const uint32_t twin =
        index_.Insert(static_cast<uint32_t>(offsets_.size()), std::hash<std::string_view>()(name),
                      [&](uint32_t at) { return NameAt(offsets_[at]) == name; });
    if (twin != vorn_support::TaggedIndex::kNone) return false;
    offsets_.push_back(offset);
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
  vorn_support::TaggedIndex index_;
  std::vector<size_t> offsets_;  // of each name, in the order added
};

}  // namespace

int ScanForSection(std::string_view text, std::string_view name, ScannedSection* out) {
  out->found = false;
  out->insert_at = 0;
  out->pairs.clear();
  const char* p = text.data();
  const size_t n = text.size();
  if (memchr(p, '\0', n) != nullptr) return -EBADMSG;

  size_t headers = 0;
  size_t values = 0;
  CountLineStarts(text, &headers, &values);
  NameSet names(p, n, headers);
  std::vector<std::string_view> keys;  // of the current section
  bool in_section = false;
  bool in_target = false;

  for (size_t pos = 0; pos < n;) {
    const FileLine line = ReadLine(text, pos);
    switch (line.kind) {
      case FileLine::kIgnored:
        break;
      case FileLine::kHeader:
        if (HasDuplicate(keys)) return -EBADMSG;
        if (!names.Insert(line.name, pos + 1)) return -EBADMSG;
        keys.clear();
        in_section = true;
        in_target = line.name == name;
        if (in_target) {
          out->found = true;
          out->insert_at = line.next;
        }
        break;
      case FileLine::kValue:
        if (!in_section) return -EBADMSG;  // value line before any header
        keys.push_back(line.key);
        if (in_target) {
          out->pairs.push_back(ScannedPair{line.key, line.value, pos, line.next});
          out->insert_at = line.next;
        }
        break;
      case FileLine::kMalformed:
        return -EBADMSG;
    }
    pos = line.next;
  }
  if (HasDuplicate(keys)) return -EBADMSG;
  return 0;
}

}  // namespace vlibc

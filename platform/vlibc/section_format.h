// The section-file format and its parsed form.
//
// A file is a sequence of lines, each ending in "\n" (the last one may lack
// it). Every line is one of:
//   - blank: nothing but spaces and tabs;
//   - a comment: its first character that is not a space or tab is '#' or ';';
//   - a section header: "[" name "]" with nothing before or after, the name
//     holding no '[' or ']' (it may be empty);
//   - a value line: "\t" key "=\"" value "\"", exactly the layout of the
//     value-line template "\t%s=\"%s\"\n". The key runs from after the tab
//     to the first '='; the value is the text between the '"' right after
//     that '=' and the last '"' of the line, so it may hold quotes.
// A value line belongs to the closest header above it. Anything else makes
// the whole file malformed: a value line before the first header, a header
// with text around the brackets, a missing quote, a CR (so CRLF files are
// malformed), a NUL byte anywhere. A section name that appears twice in a
// file, or a key that appears twice in one section, also makes the file
// malformed: reads and writes would otherwise have to guess which one counts.
//
// What the format cannot hold, and every write therefore refuses: a CR or LF
// anywhere; '[' or ']' in a section name; '=' in a key, an empty key, and a
// key whose first character other than space and tab is '#' or ';' (its line
// would read as a comment).
//
// Writes change only the lines they must: a changed value rewrites its line
// in place; a new key goes right after the last value line of its section
// (after the header when it has none); a new section goes at the end of the
// file as its header line followed by its value lines; a removed key loses
// its line. Comments, blank lines and all other lines keep their bytes.
//
// Thread-safety: a ParsedFile is immutable once parsed and may be shared by
// any number of threads.
#ifndef VORN_PLATFORM_VLIBC_SECTION_FORMAT_H_
#define VORN_PLATFORM_VLIBC_SECTION_FORMAT_H_

#include <stdint.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "support/tagged_index.h"

namespace vlibc {

// A value line as a pointer into the text and two sizes: the key starts at
// `begin`, the value two bytes after its end ('="'). A line too long for the
// sizes (4 GiB) has both set to kLong and is measured on each access, which
// relies on the text ending in a NUL (a std::string's) that no line holds.
struct ParsedPair {
  static constexpr uint32_t kLong = UINT32_MAX;
  const char* begin;
  uint32_t key_size;
  uint32_t value_size;
  std::string_view key() const {
    if (key_size != kLong) return std::string_view(begin, key_size);
    return std::string_view(begin, static_cast<size_t>(strchr(begin, '=') - begin));
  }
  std::string_view value() const {
    if (value_size != kLong) return std::string_view(begin + key_size + 2, value_size);
    const char* v = strchr(begin, '=') + 2;
    return std::string_view(v, strcspn(v, "\n") - 1);
  }
};

struct ParsedSection {
  std::string_view name;
  size_t first_pair;  // index into ParsedFile::pairs; its pairs run to the
                      // next section's first pair
};

// One version of a file: its bytes and, when they parse, their sections.
// Views point into `text`, so a ParsedFile is never copied or moved.
class ParsedFile {
 public:
  ParsedFile() = default;
  ParsedFile(const ParsedFile&) = delete;
  ParsedFile& operator=(const ParsedFile&) = delete;

  // Parses `text` (already stored). 0, or -EBADMSG when malformed.
  int Parse();

  // For a version derived from `base` without parsing it (a write group's
  // commit, write_group.h): `sections` and `pairs` are already set, and its
  // first base.sections.size() sections have base's names in base's order.
  // Takes base's index of them, indexes the rest and sets `status` to 0;
  // false (and -EBADMSG) when a name of the rest is there already.
  bool AdoptIndex(const ParsedFile& base);

  // The section named `name`, or nullptr.
  const ParsedSection* Find(std::string_view name) const;
  // The same, looking first at sections[hint] and the few after it: a scan
  // that reads the sections in file order, skipping some kinds, finds each
  // one there without hashing.
  const ParsedSection* FindAt(std::string_view name, size_t hint) const {
    constexpr size_t kLookAhead = 4;
    for (size_t i = hint; i < sections.size() && i < hint + kLookAhead; ++i) {
      if (sections[i].name == name) return &sections[i];
    }
    return Find(name);
  }
  // The number of pairs of `section`, one of `sections`.
  size_t PairCount(const ParsedSection& section) const {
    const size_t next = &section == &sections.back() ? pairs.size() : (&section + 1)->first_pair;
    return next - section.first_pair;
  }

  std::string text;
  struct stat st {};                    // of the file the text was read from
  int status = 0;                       // result of Parse()
  std::vector<ParsedSection> sections;  // in file order
  std::vector<ParsedPair> pairs;        // all sections' pairs, in file order

 private:
  bool BuildIndex();

  // The sections by name.
  vorn_support::TaggedIndex index_;
};

// One line of a file as the line rules above read it. Whether a line stands
// where it may (a value line after some header; a name or key given once)
// is for the caller to check.
struct FileLine {
  enum Kind { kIgnored, kHeader, kValue, kMalformed };  // kIgnored: blank or comment
  Kind kind = kMalformed;
  std::string_view name;   // kHeader: the section name
  std::string_view key;    // kValue
  std::string_view value;  // kValue
  size_t next = 0;         // offset just past the line's "\n" (or the end)
};

// Reads the line of `text` that starts at `pos` (< text.size()). The text
// must hold no NUL byte (the caller refuses it first).
FileLine ReadLine(std::string_view text, size_t pos);
// Counts the lines of `text` that start with '[' and with '\t': an upper
// bound on its sections and pairs, for reserving before a pass.
void CountLineStarts(std::string_view text, size_t* headers, size_t* values);

// True when two of the `count` keys that key_at(0 .. count-1) gives are
// equal: pairwise for a few keys, through a sorted copy for more.
template <typename KeyAt>
bool HasDuplicateKey(size_t count, KeyAt key_at) {
  if (count < 2) return false;
  constexpr size_t kLinearMax = 16;
  if (count <= kLinearMax) {
    std::string_view keys[kLinearMax];
    for (size_t i = 0; i < count; ++i) keys[i] = key_at(i);
    for (size_t i = 0; i < count; ++i) {
      for (size_t j = i + 1; j < count; ++j) {
        if (keys[i] == keys[j]) return true;
      }
    }
    return false;
  }
  std::vector<std::string_view> keys;
  keys.reserve(count);
  for (size_t i = 0; i < count; ++i) keys.push_back(key_at(i));
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

// What the format can hold.
bool ValidSectionName(std::string_view name);
bool ValidKey(std::string_view key);
bool ValidValue(std::string_view value);

// The lines that writes produce.
std::string HeaderLine(std::string_view name);
std::string ValueLine(std::string_view key, std::string_view value);

}  // namespace vlibc

#endif  // VORN_PLATFORM_VLIBC_SECTION_FORMAT_H_

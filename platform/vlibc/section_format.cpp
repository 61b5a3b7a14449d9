// Parsing and validation of section files: one pass over the bytes with
// memchr, no allocation per line beyond the section and pair vectors.

#include "platform/vlibc/section_format.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <functional>

namespace vlibc {
namespace {

// Turns the bytes of a section file into sections and pairs that view those bytes, and builds the
// text of new lines. Parse refuses NUL bytes, sizes its vectors with CountLineStarts, lets
// ReadLine classify one line at a time, and itself checks what depends on other lines: a header
// before values, distinct keys, distinct names. Names are indexed only after the whole text has
// passed, so Find needs a Parse that returned 0. HeaderLine and ValueLine check nothing; their
// arguments must pass the Valid functions first.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool Holds(std::string_view s, char c) { return s.find(c) != std::string_view::npos; }

// True when a key appears twice among the pairs from `first` on.
bool SectionHasDuplicateKey(const std::vector<ParsedPair>& pairs, size_t first) {
  return HasDuplicateKey(pairs.size() - first, [&](size_t i) { return pairs[first + i].key(); });
}

}  // namespace

// The kind starts as kMalformed, so an early return reports a malformed line; only a line that
// passes its branch's checks gets another kind.
FileLine ReadLine(std::string_view text, size_t pos) {
  const char* p = text.data();
  const size_t n = text.size();
  FileLine line;
  const char* nl = static_cast<const char*>(memchr(p + pos, '\n', n - pos));
  const size_t end = nl != nullptr ? static_cast<size_t>(nl - p) : n;  // excludes "\n"
  line.next = nl != nullptr ? end + 1 : n;

  size_t first = pos;
  while (first < end && IsBlank(p[first])) ++first;
  // Tested before the tab branch, so a tab followed by #a="1" is a comment, not a pair.
  if (first == end || p[first] == '#' || p[first] == ';') {
    line.kind = FileLine::kIgnored;
  } else if (p[pos] == '[') {
    if (end - pos < 2 || p[end - 1] != ']') return line;
    line.name = std::string_view(p + pos + 1, end - pos - 2);
    if (ValidSectionName(line.name)) line.kind = FileLine::kHeader;
  } else if (p[pos] == '\t') {
    const size_t key_begin = pos + 1;
    const char* eq = static_cast<const char*>(memchr(p + key_begin, '=', end - key_begin));
    if (eq == nullptr) return line;
    const size_t eq_at = static_cast<size_t>(eq - p);
    // '=' then the opening quote, and a closing quote that is a different
    // byte, as the last byte of the line.
    if (eq_at == key_begin || end < eq_at + 3 || p[eq_at + 1] != '"' || p[end - 1] != '"') {
      return line;
    }
    line.key = std::string_view(p + key_begin, eq_at - key_begin);
    // For a tab and k="v", end is 6 and eq_at is 2: the value starts at 4 and is 6 - 1 - 4 = 1
    // byte long.
    line.value = std::string_view(p + eq_at + 2, end - 1 - (eq_at + 2));
    if (!Holds(line.key, '\r') && !Holds(line.value, '\r')) line.kind = FileLine::kValue;
  }
  return line;
}

void CountLineStarts(std::string_view text, size_t* headers, size_t* values) {
  const char* p = text.data();
  const size_t n = text.size();
  *headers = n > 0 && p[0] == '[' ? 1 : 0;
  *values = n > 0 && p[0] == '\t' ? 1 : 0;
  for (const char* q = p;
       (q = static_cast<const char*>(memchr(q, '\n', n - (q - p)))) != nullptr;) {
    ++q;
    // After a final newline q is one past the text, with no line start to look at.
    if (q == p + n) break;
    *headers += *q == '[';
    *values += *q == '\t';
  }
}

int ParsedFile::Parse() {
  sections.clear();
  pairs.clear();
  index_.Clear();
  // Set up front for the early returns below, which can leave sections and pairs partly filled.
  status = -EBADMSG;
  // ReadLine does not look for NUL in keys or values, so it would accept one there.
  if (memchr(text.data(), '\0', text.size()) != nullptr) return status;

  // Reserve first, so that the pass itself never reallocates.
  size_t headers = 0;
  size_t values = 0;
  CountLineStarts(text, &headers, &values);
  sections.reserve(headers);
  pairs.reserve(values);

  for (size_t pos = 0; pos < text.size();) {
    const FileLine line = ReadLine(text, pos);
    pos = line.next;
    switch (line.kind) {
      case FileLine::kIgnored:
        break;
      case FileLine::kHeader:
        if (!sections.empty() && SectionHasDuplicateKey(pairs, sections.back().first_pair))
          return status;
        // The next pair lands at pairs.size(), so sections of 2, 0 and 1 pairs start at 0, 2 and
        // 2.
        sections.push_back(ParsedSection{line.name, pairs.size()});
        break;
      case FileLine::kValue:
        if (sections.empty()) return status;  // value line before any header
        // A size equal to kLong is the marker itself, hence the strict comparison. Both sizes are
        // marked together because value() uses key_size whenever value_size is not kLong.
        if (line.key.size() < ParsedPair::kLong && line.value.size() < ParsedPair::kLong) {
          pairs.push_back(ParsedPair{line.key.data(), static_cast<uint32_t>(line.key.size()),
                                     static_cast<uint32_t>(line.value.size())});
        } else {
          pairs.push_back(ParsedPair{line.key.data(), ParsedPair::kLong, ParsedPair::kLong});
        }
        break;
      case FileLine::kMalformed:
        return status;
    }
  }
  // The last section has no following header to trigger the check in the loop.
  if (!sections.empty() && SectionHasDuplicateKey(pairs, sections.back().first_pair)) return status;
  if (!BuildIndex()) return status;  // a section name appears twice
  status = 0;
  return status;
}

bool ParsedFile::BuildIndex() {
  index_.Reset(sections.size());
  std::hash<std::string_view> hasher;
  for (size_t i = 0; i < sections.size(); ++i) {
    const std::string_view name = sections[i].name;
    const uint32_t twin = index_.Insert(static_cast<uint32_t>(i), hasher(name),
                                        [&](uint32_t s) { return sections[s].name == name; });
    if (twin != vorn_support::TaggedIndex::kNone) return false;
  }
  return true;
}

bool ParsedFile::AdoptIndex(const ParsedFile& base) {
  status = -EBADMSG;
  if (sections.size() > base.index_.capacity()) {
    if (!BuildIndex()) return false;
    status = 0;
    return true;
  }
  index_ = base.index_;
  std::hash<std::string_view> hasher;
  for (size_t i = base.sections.size(); i < sections.size(); ++i) {
    const std::string_view name = sections[i].name;
    const uint32_t twin = index_.Insert(static_cast<uint32_t>(i), hasher(name),
                                        [&](uint32_t s) { return sections[s].name == name; });
    if (twin != vorn_support::TaggedIndex::kNone) return false;
  }
  status = 0;
  return true;
}

// Must hash names as BuildIndex does, or stored sections would be missed.
const ParsedSection* ParsedFile::Find(std::string_view name) const {
  const uint32_t s = index_.Find(std::hash<std::string_view>()(name),
                                 [&](uint32_t at) { return sections[at].name == name; });
  return s == vorn_support::TaggedIndex::kNone ? nullptr : &sections[s];
}

bool ValidSectionName(std::string_view name) {
  for (char c : name) {
    if (c == '\n' || c == '\r' || c == '[' || c == ']' || c == '\0') return false;
  }
  return true;
}

bool ValidKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (c == '\n' || c == '\r' || c == '=' || c == '\0') return false;
  }
  size_t first = 0;
  while (first < key.size() && IsBlank(key[first])) ++first;
  // A key of blanks alone passes: the '=' after it keeps its line from reading as blank.
  return first == key.size() || (key[first] != '#' && key[first] != ';');
}

// Quotes are allowed unescaped, since ReadLine takes the line's last byte as the closing one.
bool ValidValue(std::string_view value) {
  for (char c : value) {
    if (c == '\n' || c == '\r' || c == '\0') return false;
  }
  return true;
}

std::string HeaderLine(std::string_view name) {
  std::string line;
  line.reserve(name.size() + 3);
  line += '[';
  line += name;
  line += "]\n";
  return line;
}

std::string ValueLine(std::string_view key, std::string_view value) {
  std::string line;
  // The 5 extra bytes are the tab, '=', two quotes and the newline.
  line.reserve(key.size() + value.size() + 5);
  line += '\t';
  line += key;
  line += "=\"";
  line += value;
  line += "\"\n";
  return line;
}

}  // namespace vlibc

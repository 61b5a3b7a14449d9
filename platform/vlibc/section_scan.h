// One section of a section file, found by a scan of the file's bytes that
// keeps no parsed copy of the whole file: what a write needs.
//
// The scan checks the whole text by exactly the rules of ParsedFile::Parse
// (section_format.h), so it refuses the same files; of the file it keeps
// only the pairs of the one section asked for and, while it runs, a table of
// section-name offsets (one word per slot) to find a name that appears twice.
//
// Thread-safety: the functions are pure; a ScannedSection belongs to its
// caller.
#ifndef VORN_PLATFORM_VLIBC_SECTION_SCAN_H_
#define VORN_PLATFORM_VLIBC_SECTION_SCAN_H_

#include <stddef.h>

#include <string_view>
#include <vector>

#include "platform/vlibc/section_format.h"

namespace vlibc {

struct ScannedPair {
  std::string_view key;  // views into the text
  std::string_view value;
  size_t line_begin;  // offset of the line's first byte
  size_t line_end;    // offset just past the line's "\n" (or end of file)
};

struct ScannedSection {
  bool found = false;
  size_t insert_at = 0;            // where a new value line goes: end of the last value
                                   // line, or of the header when the section has none
  std::vector<ScannedPair> pairs;  // in file order
};

// Checks `text` and finds the section named `name` in it. 0 with *out set
// (out->found false when the file holds no such section), or -EBADMSG when
// the text is malformed.
int ScanForSection(std::string_view text, std::string_view name, ScannedSection* out);

}  // namespace vlibc

#endif  // VORN_PLATFORM_VLIBC_SECTION_SCAN_H_

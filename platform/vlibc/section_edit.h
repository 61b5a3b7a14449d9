// Line edits of a section file's text: what a write changes, planned on one
// section as a scan found it, and the new text as pieces of the old one.
//
// A write plans edits (bytes [begin, end) become `text`) on the section that
// ScanForSection found, then spells the new text as slices of the old text
// between the edits and the edits' own texts, so that nothing is copied
// until the new file is written. The same edits serve a single write of the
// whole file and a write applied to one section of a write group's held
// version (write_group.h): the planners only ever touch the lines of their
// own section.
//
// Thread-safety: pure functions on the caller's values.
#ifndef VORN_PLATFORM_VLIBC_SECTION_EDIT_H_
#define VORN_PLATFORM_VLIBC_SECTION_EDIT_H_

#include <stddef.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/vlibc/section_scan.h"
#include "platform/vlibc/szhash.h"

namespace vlibc {

// One change of the text: bytes [begin, end) become `text`.
struct Edit {
  size_t begin;
  size_t end;
  std::string text;
};

// The new text as pieces: slices of `old_text` between the edits and the
// edits' texts, in order; nothing is copied. A line added after a last line
// that has no "\n" gets one first, so that it does not join that line.
// `edits` must not overlap; they are sorted here.
std::vector<std::string_view> Pieces(std::string_view old_text, std::vector<Edit>* edits);

// True when `pieces` spell `text` exactly.
bool SameText(const std::vector<std::string_view>& pieces, std::string_view text);

// The pair of `key` in `section`, or nullptr.
const ScannedPair* FindPair(const ScannedSection& section, std::string_view key);

// Edits that set `key` to `value` in `section`, where `pair` is the key's
// pair in the section or nullptr: the key's line is rewritten, or a new line
// goes after the section's last value line.
void PlanSetPair(const ScannedSection& section, const ScannedPair* pair, std::string_view key,
                 std::string_view value, std::vector<Edit>* edits);

// Plans setting every pair of `hash` in `section`.
void PlanSetAll(const ScannedSection& section, VLIBC_SZHASH* hash, std::vector<Edit>* edits);

}  // namespace vlibc

#endif  // VORN_PLATFORM_VLIBC_SECTION_EDIT_H_

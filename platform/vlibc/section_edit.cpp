// Line edits of a section file's text.

#include "platform/vlibc/section_edit.h"

#include <algorithm>
#include <unordered_map>

#include "platform/vlibc/section_format.h"

namespace vlibc {

// The new text as pieces: slices of `old_text` between the edits and the
// edits' texts, in order; nothing is copied. A line added after a last line
// that has no "\n" gets one first, so that it does not join that line.
// `edits` must not overlap; they are sorted here.
std::vector<std::string_view> Pieces(std::string_view old_text, std::vector<Edit>* edits) {
  std::stable_sort(edits->begin(), edits->end(),
                   [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
  std::vector<std::string_view> out;
  out.reserve(edits->size() * 3 + 1);
  bool empty = true;  // nothing in `out` yet
  char last = '\0';   // the last byte of `out`
  auto add = [&](std::string_view piece) {
    if (piece.empty()) return;
    out.push_back(piece);
    empty = false;
    last = piece.back();
  };
  size_t pos = 0;
  for (const Edit& e : *edits) {
    if (e.begin > pos) add(old_text.substr(pos, e.begin - pos));
    if (e.begin == e.end && e.begin == old_text.size() && !empty && last != '\n' &&
        !e.text.empty()) {
      add("\n");
    }
    add(e.text);
    pos = std::max(pos, e.end);
  }
  if (pos < old_text.size()) add(old_text.substr(pos));
  return out;
}

// True when `pieces` spell `text` exactly.
bool SameText(const std::vector<std::string_view>& pieces, std::string_view text) {
  size_t at = 0;
  for (std::string_view piece : pieces) {
    if (piece.size() > text.size() - at) return false;
    if (piece.data() != text.data() + at && piece != text.substr(at, piece.size())) return false;
    at += piece.size();
  }
  return at == text.size();
}

// Edits that set `key` to `value` in `section`, where `pair` is the key's
// pair in the section or nullptr: the key's line is rewritten, or a new line
// goes after the section's last value line.
void PlanSetPair(const ScannedSection& section, const ScannedPair* pair, std::string_view key,
                 std::string_view value, std::vector<Edit>* edits) {
  if (pair != nullptr) {
    if (pair->value != value) {
      edits->push_back(Edit{pair->line_begin, pair->line_end, ValueLine(key, value)});
    }
  } else {
    edits->push_back(Edit{section.insert_at, section.insert_at, ValueLine(key, value)});
  }
}

const ScannedPair* FindPair(const ScannedSection& section, std::string_view key) {
  for (const ScannedPair& pair : section.pairs) {
    if (pair.key == key) return &pair;
  }
  return nullptr;
}

// Plans setting every pair of `hash` in `section`. A large section gets a
// key index first, so that the plan costs keys + pairs, not their product.
void PlanSetAll(const ScannedSection& section, VLIBC_SZHASH* hash, std::vector<Edit>* edits) {
  constexpr size_t kLinearMax = 8;
  if (section.pairs.size() <= kLinearMax || hash->size() <= 1) {
    for (size_t i = 0; i < hash->size(); ++i) {
      PlanSetPair(section, FindPair(section, hash->at(i).first), hash->at(i).first,
                  hash->at(i).second, edits);
    }
    return;
  }
  std::unordered_map<std::string_view, const ScannedPair*> by_key;
  by_key.reserve(section.pairs.size());
  for (const ScannedPair& pair : section.pairs) by_key.emplace(pair.key, &pair);
  for (size_t i = 0; i < hash->size(); ++i) {
    auto it = by_key.find(hash->at(i).first);
    PlanSetPair(section, it == by_key.end() ? nullptr : it->second, hash->at(i).first,
                hash->at(i).second, edits);
  }
}

}  // namespace vlibc

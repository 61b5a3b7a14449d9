// Splitting a text at every occurrence of one character, keeping empty
// pieces: what SplitString answers and what a client record's share list is
// made of (share names are stored joined with commas).
//
// Internal to the module. Thread-safety: stateless.
#ifndef VORN_COMMON_SPLIT_PIECES_H_
#define VORN_COMMON_SPLIT_PIECES_H_

#include <json/json.h>

#include <cstring>

namespace VORN_TEV {

// Appends to `pieces` (an array) the pieces of [begin, end) between
// occurrences of `separator`, each a JSON string made straight from the
// text: one piece more than there are separators, so "" gives one "".
// An empty text may have null pointers.
inline void AppendPieces(Json::Value& pieces, const char* begin, const char* end, char separator) {
  if (begin == end) {
    pieces.append(Json::Value(""));
    return;
  }
  const char* cut = begin;
  for (const char* at;
       (at = static_cast<const char*>(std::memchr(cut, separator, end - cut))) != nullptr;
       cut = at + 1) {
    pieces.append(Json::Value(cut, at));
  }
  pieces.append(Json::Value(cut, end));
}

}  // namespace VORN_TEV

#endif  // VORN_COMMON_SPLIT_PIECES_H_

/*
 * Tests a path with stat and cuts text into a JSON array through AppendPieces.
 */
#include "common/tev_util.h"

#include <sys/stat.h>

#include "common/split_pieces.h"

bool IsFileExist(const char* path) {
  if (path == nullptr) return false;
  struct stat st;
  if (stat(path, &st) != 0) return false;
  return S_ISREG(st.st_mode);
}

Json::Value SplitString(const std::string& text, char separator) {
  Json::Value pieces(Json::arrayValue);
  // Without this return, AppendPieces would give [""] for an empty text.
  if (text.empty()) return pieces;
  VORN_TEV::AppendPieces(pieces, text.data(), text.data() + text.size(), separator);
  return pieces;
}

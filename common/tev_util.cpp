#include "common/tev_util.h"

#include <sys/stat.h>

#include <cstring>

bool IsFileExist(const char* path) {
  if (path == nullptr) return false;
  struct stat st;
  if (stat(path, &st) != 0) return false;
  return S_ISREG(st.st_mode);
}

Json::Value SplitString(const std::string& text, char separator) {
  Json::Value pieces(Json::arrayValue);
  if (text.empty()) return pieces;
  // Each piece goes straight from the text into its JSON string.
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* cut = begin;
  for (const char* at = static_cast<const char*>(std::memchr(cut, separator, end - cut));
       at != nullptr; at = static_cast<const char*>(std::memchr(cut, separator, end - cut))) {
    pieces.append(Json::Value(cut, at));
    cut = at + 1;
  }
  pieces.append(Json::Value(cut, end));
  return pieces;
}

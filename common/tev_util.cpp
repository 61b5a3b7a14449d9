#include "common/tev_util.h"

#include <sys/stat.h>

bool IsFileExist(const char* path) {
  if (path == nullptr) return false;
  struct stat st;
  if (stat(path, &st) != 0) return false;
  return (st.st_mode & 0xF000) == 0x8000;  // S_IFMT, S_IFREG
}

Json::Value SplitString(const std::string& text, char separator) {
  Json::Value pieces(Json::arrayValue);
  if (text.empty()) return pieces;
  std::string::size_type cut = 0;
  for (std::string::size_type at = text.find(separator, cut); at != std::string::npos;
       at = text.find(separator, cut)) {
    pieces.append(text.substr(cut, at - cut));
    cut = at + 1;
  }
  pieces.append(text.substr(cut));
  return pieces;
}

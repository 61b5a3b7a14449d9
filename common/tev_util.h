// Small shared helpers: the regular-file test and the string splitter.
//
// Thread-safety: stateless; safe from any thread.
#ifndef VORN_COMMON_TEV_UTIL_H_
#define VORN_COMMON_TEV_UTIL_H_

#include <json/json.h>

#include <string>

#include "common/tev_export.h"

// True only when path is not null and names an existing regular file,
// symbolic links followed.
TEV_EXPORT bool IsFileExist(const char* path);

// Splits text at every `separator` into a JSON array of strings, keeping
// empty pieces; the empty text gives the empty array.
TEV_EXPORT Json::Value SplitString(const std::string& text, char separator);

#endif  // VORN_COMMON_TEV_UTIL_H_

// JSON text in and out for the host: strict parsing with a nesting limit,
// the decoding of one query-string value, and one-line output.
//
// Parsing is strict: no comments, nothing after the value, no duplicate
// object keys, no NaN or Infinity, and at most kMaxJsonDepth
// (server_limits.h) nested arrays or objects, so that no request can drive
// the parser's recursion deep.
//
// Thread-safety: every function may be called from any thread; each
// thread keeps one reader and one writer of its own.
#ifndef VORN_HOST_JSON_TEXT_H_
#define VORN_HOST_JSON_TEXT_H_

#include <json/json.h>

#include <string>

#include "host/core/answer_text.h"
#include "host/core/server_limits.h"

namespace webapi_host {

enum class JsonParse { kOk, kInvalid, kTooDeep };

// Parses `text` as one JSON value of any type into *out.
JsonParse ParseJson(const std::string& text, Json::Value* out);

// A query value: the JSON value that `text` spells when it parses as JSON
// ("1" -> 1, "\"1\"" -> "1", "[\"a\"]" -> ["a"], "null" -> null), else the
// text itself as a JSON string ("name" -> "name", "" -> ""). A value that is
// JSON but nested deeper than kMaxJsonDepth is refused: false.
bool DecodeQueryValue(const std::string& text, Json::Value* out);

// `value` as one line of JSON, without a newline.
std::string WriteJsonLine(const Json::Value& value);
// The same, appended to *out.
void AppendJsonLine(const Json::Value& value, std::string* out);
void AppendJsonLine(const Json::Value& value, AnswerText* out);

}  // namespace webapi_host

#endif  // VORN_HOST_JSON_TEXT_H_

// JSON values as one line of text, as the host prints them and tests
// compare them.
//
// Thread-safety: safe from any thread.
#ifndef VORN_TESTS_TESTKIT_JSON_LINE_H_
#define VORN_TESTS_TESTKIT_JSON_LINE_H_

#include <json/json.h>

#include <string>

namespace vorn_test {

// `value` as compact JSON text without indentation or line breaks.
std::string JsonLine(const Json::Value& value);

}  // namespace vorn_test

#endif  // VORN_TESTS_TESTKIT_JSON_LINE_H_

// JSON values as one line of text.

#include "testkit/json_line.h"

namespace vorn_test {

std::string JsonLine(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

}  // namespace vorn_test

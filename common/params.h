// Typed readers of one request parameter (the value that
// VORN::APIRequest::GetParam returned).
//
// Each returns 0 after storing the value, 114 when the parameter is null and
// 401 when its JSON type does not fit; on failure the output is untouched.
// No reader converts between types.
//
// Thread-safety: stateless; safe from any thread.
#ifndef VORN_COMMON_PARAMS_H_
#define VORN_COMMON_PARAMS_H_

#include <json/json.h>

#include <list>
#include <string>
#include <vector>

#include "common/tev_export.h"

namespace VORN_TEV {

TEV_EXPORT int GetParam(std::string& out, const Json::Value& param);
// A JSON string gives one element; a JSON array gives its string elements
// in order, every other element skipped.
TEV_EXPORT int GetParam(std::list<std::string>& out, const Json::Value& param);
TEV_EXPORT int GetParam(std::vector<std::string>& out, const Json::Value& param);
TEV_EXPORT int GetParam(double& out, const Json::Value& param);
TEV_EXPORT int GetParam(bool& out, const Json::Value& param);
TEV_EXPORT int GetParam(int& out, const Json::Value& param);

}  // namespace VORN_TEV

#endif  // VORN_COMMON_PARAMS_H_

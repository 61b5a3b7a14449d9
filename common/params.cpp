#include "common/params.h"

#include "common/errors.h"

namespace VORN_TEV {

namespace {

// Checks shared by every reader: null first, then the type test.
int Check(const Json::Value& param, bool type_fits) {
  if (param.isNull()) return kErrParamMissing;
  if (!type_fits) return kErrParamType;
  return kOk;
}

// Fills `out` (already emptied) from a JSON string or the string elements
// of a JSON array; other elements are skipped.
template <typename Container>
int ReadStrings(Container& out, const Json::Value& param) {
  int code = Check(param, param.isArray() || param.isString());
  if (code != kOk) return code;
  out.clear();
  if (param.isArray()) {
    for (const Json::Value& item : param) {
      if (item.type() == Json::stringValue) out.push_back(item.asString());
    }
  } else {
    out.push_back(param.asString());
  }
  return kOk;
}

}  // namespace

int GetParam(std::string& out, const Json::Value& param) {
  int code = Check(param, param.isString());
  if (code == kOk) out = param.asString();
  return code;
}

int GetParam(std::list<std::string>& out, const Json::Value& param) {
  return ReadStrings(out, param);
}

int GetParam(std::vector<std::string>& out, const Json::Value& param) {
  return ReadStrings(out, param);
}

int GetParam(double& out, const Json::Value& param) {
  int code = Check(param, param.isDouble());
  if (code == kOk) out = param.asDouble();
  return code;
}

int GetParam(bool& out, const Json::Value& param) {
  int code = Check(param, param.isBool());
  if (code == kOk) out = param.asBool();
  return code;
}

int GetParam(int& out, const Json::Value& param) {
  int code = Check(param, param.isInt());
  if (code == kOk) out = param.asInt();
  return code;
}

}  // namespace VORN_TEV

// The host framework's request and response objects.
#include "platform/webapi.h"

namespace VORN {

APIRequest::APIRequest() : params_(Json::objectValue) {}

APIRequest::APIRequest(const Json::Value& params)
    : params_(params.isObject() ? params : Json::Value(Json::objectValue)) {}

Json::Value APIRequest::GetParam(const std::string& name, const Json::Value& defaultValue) const {
  reads_.emplace_back(name, defaultValue);
  // find() never adds a member, so the parameters stay unchanged.
  const Json::Value* value = params_.find(name.data(), name.data() + name.size());
  if (value == nullptr) return defaultValue;
  return *value;
}

APIResponse::APIResponse() : APIResponse(nullptr) {}

APIResponse::APIResponse(ResultWriter* writer)
    : writer_(writer), outcomes_(0), success_(false), code_(0) {}

// Each outcome replaces the previous one whole: the response always holds
// exactly the last outcome, and OutcomeCount tells whether there were more.
void APIResponse::SetSuccess(const Json::Value& data) {
  ++outcomes_;
  success_ = true;
  code_ = 0;
  errors_ = Json::Value();
  if (writer_ != nullptr) {
    data_ = Json::Value();
    writer_->Write(data);
  } else {
    data_ = data;
  }
}

void APIResponse::SetError(int code, const Json::Value& errors) {
  ++outcomes_;
  success_ = false;
  code_ = code;
  data_ = Json::Value();
  errors_ = errors;
}

}  // namespace VORN

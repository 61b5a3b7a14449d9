// Dispatch of one call and the answer envelope.
#include "host/api/api_call.h"

#include <exception>

#include "host/core/json_text.h"

namespace webapi_host {

namespace {

// SetSuccess's serialiser: the envelope's bytes, made while the handler's
// value still exists.
class EnvelopeWriter : public VORN::APIResponse::ResultWriter {
 public:
  explicit EnvelopeWriter(AnswerText* out) : out_(out) {}
  void Write(const Json::Value& data) override {
    out_->clear();  // the last outcome is the answer
    AppendSuccessEnvelope(data, out_);
  }

 private:
  AnswerText* out_;
};

}  // namespace

// JsonCpp writes object members in key order; the envelope puts "success"
// first, so it is assembled here around the written values.
void AppendSuccessEnvelope(const Json::Value& data, AnswerText* out) {
  *out += "{\"success\":true,\"data\":";
  AppendJsonLine(data, out);
  *out += '}';
}

CallResult CallMethod(const VORN::ModuleLoader& loader, const std::string& api, int version,
                      const std::string& method, const Json::Value& params) {
  CallResult result;
  VORN::APIHandler handler = nullptr;
  VORN::ModuleLoader::Lookup lookup = loader.Find(api, version, method, &handler);
  if (lookup != VORN::ModuleLoader::Lookup::kFound) {
    result.kind = CallResult::kNotFound;
    result.message = VORN::ModuleLoader::LookupText(lookup);
    return result;
  }

  VORN::APIRequest request(params);
  EnvelopeWriter writer(&result.text);
  VORN::APIResponse response(&writer);
  try {
    handler(&request, &response);
  } catch (const std::exception& e) {
    result.kind = CallResult::kHandlerFailed;
    result.message = std::string("handler failed: ") + e.what();
    return result;
  } catch (...) {
    result.kind = CallResult::kHandlerFailed;
    result.message = "handler failed";
    return result;
  }

  result.outcomes = response.OutcomeCount();
  if (result.outcomes == 0) {
    result.kind = CallResult::kNoAnswer;
    result.message = "handler gave no answer";
    return result;
  }
  // A handler that answered more than once is a module fault; the response
  // holds the last outcome, which is what the caller gets.
  result.kind = CallResult::kAnswered;
  result.success = response.IsSuccess();
  if (!result.success) {
    result.text.clear();  // an error set after a success replaced it
    result.code = response.ErrorCode();
    result.errors = response.Errors();
  }
  return result;
}

std::string EnvelopeText(const CallResult& result) {
  if (result.success || !result.text.empty()) return result.text.ToString();
  std::string text = "{\"success\":false,\"error\":{\"code\":" + std::to_string(result.code);
  if (!result.errors.isNull()) {
    text += ",\"errors\":";
    AppendJsonLine(result.errors, &text);
  }
  return text += "}}";
}

}  // namespace webapi_host

// Dispatch of one call and the answer envelope.
#include "host/api_call.h"

#include <exception>

#include "host/json_text.h"

namespace webapi_host {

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
  VORN::APIResponse response;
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
  if (result.success) {
    result.data = response.TakeData();  // the answer is not copied
  } else {
    result.code = response.ErrorCode();
    result.errors = response.Errors();
  }
  return result;
}

// JsonCpp writes object members in key order; the envelope puts "success"
// first, so it is assembled here around the written values.
std::string EnvelopeText(const CallResult& result) {
  std::string text;
  if (result.success) {
    text = "{\"success\":true,\"data\":";
    AppendJsonLine(result.data, &text);
    return text += '}';
  }
  text = "{\"success\":false,\"error\":{\"code\":" + std::to_string(result.code);
  if (!result.errors.isNull()) {
    text += ",\"errors\":";
    AppendJsonLine(result.errors, &text);
  }
  return text += "}}";
}

std::string HostFaultText(const std::string& message) {
  return "{\"success\":false,\"error\":{\"message\":" + WriteJsonLine(Json::Value(message)) + "}}";
}

}  // namespace webapi_host

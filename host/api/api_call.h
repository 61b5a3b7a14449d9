// One API call as the host makes it, for both the command line and HTTP:
// look up the handler, run it on a fresh request and response, and turn
// the outcome into the answer envelope
//   {"success":true,"data":RESULT}  or  {"success":false,"error":{"code":N}}
// ("error" also carries "errors" when a handler gave a non-null error value).
// A success is written into its envelope's bytes inside the handler's
// SetSuccess (see platform/webapi.h): the result is never copied, and the
// handler's tree is gone once the handler returns.
//
// Thread-safety: CallMethod may run on many threads at once once the
// loader is done loading.
#ifndef VORN_HOST_API_CALL_H_
#define VORN_HOST_API_CALL_H_

#include <json/json.h>

#include <string>

#include "host/core/answer_text.h"
#include "platform/webapi/module_loader.h"

namespace webapi_host {

struct CallResult {
  enum Kind {
    kAnswered,       // the handler set an outcome
    kNotFound,       // no loaded module answers (api, version, method)
    kNoAnswer,       // the handler returned without setting an outcome
    kHandlerFailed,  // the handler threw
    kRefused,        // the read-only token asked for a method it may not call
    kUnavailable,    // the registry process could not be reached: nothing ran
    kBroken,         // the link broke or timed out mid-call: the outcome is unknown
  };
  Kind kind = kNotFound;
  bool success = false;  // kAnswered: the outcome was SetSuccess
  int code = 0;          // kAnswered and not success: the error code
  int outcomes = 0;      // how many outcomes the handler set
  AnswerText text;       // kAnswered: the whole envelope, as bytes (a success's
                         // always; an error's when it came over the link)
  Json::Value errors;    // kAnswered and not success: the error value
  std::string message;   // not kAnswered: a one-line description
};

CallResult CallMethod(const VORN::ModuleLoader& loader, const std::string& api, int version,
                      const std::string& method, const Json::Value& params);

// The envelope of an answered call, as one line of JSON with "success"
// first: its text when it has one, else made from its code and errors.
std::string EnvelopeText(const CallResult& result);
// The envelope of a success with `data`, appended to *out.
void AppendSuccessEnvelope(const Json::Value& data, AnswerText* out);

}  // namespace webapi_host

#endif  // VORN_HOST_API_CALL_H_

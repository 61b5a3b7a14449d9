// Web-API host framework: the request and response objects that the host
// hands to a method handler, and the method table record that a module
// returns from GetAPITable.
//
// A request carries the call's parameters as a JSON object and keeps a log
// of the reads made through GetParam (name and default, in order), so that a
// host or a test can see what a handler asked for. A response
// records the one outcome of a call: success with its data, or an error
// code with its error value, each copied. It also counts how many times an
// outcome was set, so that a caller can check that a handler answered once.
// A host that answers in bytes gives the response a ResultWriter: then
// SetSuccess serialises the data through it before it returns, and keeps
// no copy, so the handler's own value is the only tree of the result.
//
// Thread-safety: a request or response belongs to one call and is used on
// one thread at a time; distinct objects may be used concurrently.
#ifndef VORN_PLATFORM_WEBAPI_H_
#define VORN_PLATFORM_WEBAPI_H_

#include <json/json.h>

#include <string>
#include <utility>
#include <vector>

namespace VORN {

class APIRequest {
 public:
  APIRequest();
  // `params` should be a JSON object; anything else carries no parameter.
  explicit APIRequest(const Json::Value& params);

  // The parameter `name`, or a copy of `defaultValue` when it is absent.
  Json::Value GetParam(const std::string& name, const Json::Value& defaultValue) const;

  const Json::Value& Params() const { return params_; }

  // One GetParam call: the name asked for and the default given.
  typedef std::pair<std::string, Json::Value> Read;
  // Every GetParam call on this request so far, in call order.
  const std::vector<Read>& ReadLog() const { return reads_; }

 private:
  Json::Value params_;
  mutable std::vector<Read> reads_;
};

class APIResponse {
 public:
  // Turns a successful result into the host's answer bytes. Write is called
  // once per SetSuccess, on the handler's thread, and must be done with
  // `data` when it returns; a later Write replaces what an earlier one made.
  class ResultWriter {
   public:
    virtual void Write(const Json::Value& data) = 0;

   protected:
    ~ResultWriter() = default;
  };

  APIResponse();
  // SetSuccess hands the data to `writer` (which must outlive the response)
  // instead of keeping a copy; Data() stays null.
  explicit APIResponse(ResultWriter* writer);

  // Ends the call as successful with `data` as its result: a copy of it,
  // or its bytes made by the response's writer.
  void SetSuccess(const Json::Value& data);
  // Ends the call as failed with `code` and a copy of `errors`.
  void SetError(int code, const Json::Value& errors);

  // How many times SetSuccess or SetError was called.
  int OutcomeCount() const { return outcomes_; }
  // True after SetSuccess was the last outcome set.
  bool IsSuccess() const { return success_; }
  // The code of the last SetError, 0 when none.
  int ErrorCode() const { return code_; }
  // The data of the last SetSuccess (null otherwise).
  const Json::Value& Data() const { return data_; }
  // Moves the data of the last SetSuccess out (the response holds null
  // afterwards): for a host that answers without copying the result.
  Json::Value TakeData() { return std::move(data_); }
  // The error value of the last SetError (null otherwise).
  const Json::Value& Errors() const { return errors_; }

 private:
  ResultWriter* writer_;
  int outcomes_;
  bool success_;
  int code_;
  Json::Value data_;
  Json::Value errors_;
};

typedef void (*APIHandler)(APIRequest* request, APIResponse* response);

// One record of a module's method table. A table ends with an all-zero
// record.
struct APIMethod {
  const char* api;
  int version;
  const char* method;
  APIHandler handler;
};

}  // namespace VORN

// The entry point that every module exports under this plain name.
typedef const VORN::APIMethod* (*VORN_GetAPITableFn)();

#endif  // VORN_PLATFORM_WEBAPI_H_

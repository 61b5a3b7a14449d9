// Decoding of API requests and their answers.
#include "host/api/api_request.h"

#include <syslog.h>

#include <chrono>
#include <vector>

#include "host/api/api_call.h"
#include "host/core/json_text.h"
#include "host/ops/audit.h"
#include "host/ops/metrics.h"

namespace webapi_host {

namespace {

constexpr size_t kMaxLoggedName = 80;

// True when `value` is a JSON integer that fits the version's int (a JSON
// 1.0 is a real, not an integer).
bool IsVersion(const Json::Value& value) {
  return (value.type() == Json::intValue || value.type() == Json::uintValue) && value.isInt();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one query name or value: "+" is a space, "%XX" a byte;
// a "%" without two hex digits stays as it is. Written here because the
// HTTP library has no URL decoder; it is ten lines.
std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string ForLog(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (out.size() >= kMaxLoggedName) {
      out += "...";
      break;
    }
    out += (c >= 0x21 && c <= 0x7e) ? c : '?';
  }
  return out.empty() ? "-" : out;
}

bool DecodeBody(const std::string& body, ApiRequest* out, std::string* message) {
  Json::Value root;
  switch (ParseJson(body, &root)) {
    case JsonParse::kOk:
      break;
    case JsonParse::kTooDeep:
      *message = "request JSON is nested too deeply";
      return false;
    case JsonParse::kInvalid:
      *message = "request body is not valid JSON";
      return false;
  }
  if (!root.isObject()) {
    *message = "request body is not a JSON object";
    return false;
  }
  const Json::Value& api = root["api"];
  const Json::Value& version = root["version"];
  const Json::Value& method = root["method"];
  Json::Value& params = root["params"];
  if (!api.isString()) {
    *message = "\"api\" is missing or not a string";
    return false;
  }
  if (!IsVersion(version)) {
    *message = "\"version\" is missing or not an integer";
    return false;
  }
  if (!method.isString()) {
    *message = "\"method\" is missing or not a string";
    return false;
  }
  if (!params.isNull() && !params.isObject()) {
    *message = "\"params\" is not a JSON object";
    return false;
  }
  out->api = api.asString();
  out->version = version.asInt();
  out->method = method.asString();
  if (params.isObject()) out->params = std::move(params);
  return true;
}

bool DecodeQuery(std::string_view query, ApiRequest* out, std::string* message) {
  bool have_api = false;
  bool have_version = false;
  bool have_method = false;
  size_t at = 0;
  while (at <= query.size() && !query.empty()) {
    size_t amp = query.find('&', at);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view item = query.substr(at, amp - at);
    at = amp + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    const std::string name = PercentDecode(item.substr(0, eq));
    const std::string text =
        eq == std::string_view::npos ? std::string() : PercentDecode(item.substr(eq + 1));
    bool* seen = name == "api"       ? &have_api
                 : name == "version" ? &have_version
                 : name == "method"  ? &have_method
                                     : nullptr;
    if (seen != nullptr) {
      if (*seen) {
        *message = "\"" + name + "\" is given twice";
        return false;
      }
      *seen = true;
    }
    if (name == "api") {
      out->api = text;
    } else if (name == "method") {
      out->method = text;
    } else {
      Json::Value value;
      if (!DecodeQueryValue(text, &value)) {
        *message = "a query value is nested too deeply";
        return false;
      }
      if (name == "version") {
        if (!IsVersion(value)) {
          *message = "\"version\" is not an integer";
          return false;
        }
        out->version = value.asInt();
      } else {
        if (out->params.isMember(name)) {
          *message = "a parameter is given twice";
          return false;
        }
        out->params[name] = std::move(value);
      }
    }
  }
  if (!have_api || !have_version || !have_method) {
    *message = !have_api       ? "\"api\" is missing"
               : !have_version ? "\"version\" is missing"
                               : "\"method\" is missing";
    return false;
  }
  return true;
}

bool ReadOnlyMayCall(const std::string& method) { return method == "list" || method == "get"; }

namespace {

void Audit(const CallContext& ctx, const ApiRequest& call, int status, const std::string& outcome) {
  if (ctx.audit == nullptr || call.method != "delete") return;
  AuditRecord record;
  record.peer = std::string(ctx.peer);
  record.access = ctx.access;
  record.api = ForLog(call.api) + "/" + std::to_string(call.version);
  record.status = status;
  record.outcome = outcome;
  record.id = call.params.isMember("id") ? &call.params["id"] : nullptr;
  record.id_type = call.params.isMember("id_type") ? &call.params["id_type"] : nullptr;
  ctx.audit->Record(record);
}

}  // namespace

HttpAnswer AnswerApiRequest(const VORN::ModuleLoader& loader, bool is_post, const std::string& body,
                            std::string_view query, CallNote* note, const CallContext& ctx) {
  ApiRequest call;
  std::string message;
  bool decoded = is_post ? DecodeBody(body, &call, &message) : DecodeQuery(query, &call, &message);
  if (!decoded) return FaultAnswer(400, message);
  note->call = ForLog(call.api) + "/" + std::to_string(call.version) + "/" + ForLog(call.method);
  if (ctx.access != Access::kFull && !ReadOnlyMayCall(call.method)) {
    VORN::APIHandler handler = nullptr;
    // Unknown calls stay 404, so that only the loaded methods are counted.
    if (loader.Find(call.api, call.version, call.method, &handler) ==
        VORN::ModuleLoader::Lookup::kFound) {
      note->outcome = "refused";
      if (ctx.metrics != nullptr)
        ctx.metrics->CountReadOnlyRefusal(call.api, call.version, call.method);
      Audit(ctx, call, 403, "refused:read-only");
      return FaultAnswer(
          403, "this token is read-only: " + ForLog(call.method) + " needs the full token");
    }
  }
  const auto started = std::chrono::steady_clock::now();
  CallResult result = CallMethod(loader, call.api, call.version, call.method, call.params);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (result.kind != CallResult::kNotFound && ctx.metrics != nullptr) {
    ctx.metrics->CountCall(call.api, call.version, call.method,
                           result.kind != CallResult::kAnswered ? "failed"
                           : result.success                     ? "success"
                                                                : std::to_string(result.code),
                           seconds);
  }
  switch (result.kind) {
    case CallResult::kAnswered: {
      if (result.outcomes > 1) {
        syslog(LOG_WARNING, "%s answered %d times; the last answer was sent", note->call.c_str(),
               result.outcomes);
      }
      note->outcome = result.success ? "success" : "error " + std::to_string(result.code);
      Audit(ctx, call, 200, result.success ? "success" : "error:" + std::to_string(result.code));
      HttpAnswer answer;
      // A success's bytes were made in SetSuccess and are sent as they are.
      answer.body = result.success ? std::move(result.text) : AnswerText(EnvelopeText(result));
      answer.body += '\n';
      return answer;
    }
    case CallResult::kNotFound:
      return FaultAnswer(404, result.message);
    case CallResult::kNoAnswer:
    case CallResult::kHandlerFailed:
      syslog(LOG_ERR, "%s: %s", note->call.c_str(), ForLog(result.message).c_str());
      Audit(ctx, call, 500, "failed");
      return FaultAnswer(500);
  }
  return FaultAnswer(500);
}

}  // namespace webapi_host

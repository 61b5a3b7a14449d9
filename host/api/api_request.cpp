// Decoding of API requests and their answers.
#include "host/api/api_request.h"

#include <syslog.h>

#include <chrono>
#include <vector>

#include "host/api/api_call.h"
#include "host/api/call_audit.h"
#include "host/api/method_caller.h"
#include "host/core/json_text.h"
#include "host/core/server_limits.h"
#include "host/ops/metrics.h"

namespace webapi_host {

namespace {

// Turns one HTTP API request into a call, and the call's result into an HTTP answer.
// AnswerApiRequest fills a CallRequest from the POST body or the GET query, hands it to the
// MethodCaller, then counts, audits and formats the result, in that order. A request that does not
// decode is answered 400 before the caller is involved. The CallNote is filled along the way, and
// the names taken from the request pass through ForLog before they are put there.
constexpr size_t kMaxLoggedName = 80;

// True when `value` is a JSON integer that fits the version's int (a JSON
// 1.0 is a real, not an integer).
bool IsVersion(const Json::Value& value) {
  // JsonCpp's isInt also accepts a real with a whole value, so the type is tested first: 1.0 is
  // refused here, as is 3000000000, which is beyond int.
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
      // "%2B" gives 2 * 16 + 11 = 43, a plus sign. It goes straight to the output and is not read
      // again, so it does not become a space.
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
    // The test comes before each append, so 80 characters stay whole and the 81st is replaced by
    // the dots: the longest result is 83 characters.
    if (out.size() >= kMaxLoggedName) {
      out += "...";
      break;
    }
    // A space is below 0x21 and becomes "?" too, so a logged name is one unbroken word and cannot
    // start a new log line.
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
  // JsonCpp's operator[] with a name takes an object or null, so other kinds of root must be
  // turned away before the lookups below.
  if (!root.isObject()) {
    *message = "request body is not a JSON object";
    return false;
  }
  // A name that is missing reads as null and fails its type check below, except for params, which
  // may be left out. Such a lookup adds a null member to root, which leaves references taken
  // earlier valid.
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
  // Nothing is written to out until each check has passed, so a failed decode leaves it as it was.
  out->api = api.asString();
  out->version = version.asInt();
  out->method = method.asString();
  // Missing or null params leave out->params as the caller had it, by default an empty object.
  if (params.isObject()) out->params = std::move(params);
  return true;
}

bool DecodeQuery(std::string_view query, ApiRequest* out, std::string* message) {
  bool have_api = false;
  bool have_version = false;
  bool have_method = false;
  size_t at = 0;
  // After the last item, at is one past the end, which ends the loop. A trailing "&" gives one
  // more, empty item; an empty query skips the loop and fails the check for missing names.
  while (at <= query.size() && !query.empty()) {
    size_t amp = query.find('&', at);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view item = query.substr(at, amp - at);
    at = amp + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    // Split before decoding, so an encoded "&" or "=" stays part of its name or value. Without "="
    // the whole item is the name and the value is empty text.
    const std::string name = PercentDecode(item.substr(0, eq));
    const std::string text =
        eq == std::string_view::npos ? std::string() : PercentDecode(item.substr(eq + 1));
    bool* seen = name == "api"       ? &have_api
                 : name == "version" ? &have_version
                 : name == "method"  ? &have_method
                                     : nullptr;
    // Names are compared after decoding, so "api" and "%61pi" count as the same name given twice.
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
        // An assignment would silently replace the earlier value, so a repeat is refused.
        // Parameters seen before a fault stay in out.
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

namespace {

// The note's outcome and the metrics' count of a call that a module's
// handler ran or that was refused; calls that no loaded module answers,
// or whose module is out of reach, are not counted, so a client cannot
// grow the metrics.
void CountCall(const CallContext& ctx, const CallRequest& call, const CallResult& result,
               double seconds) {
  if (ctx.metrics == nullptr) return;
  switch (result.kind) {
    case CallResult::kRefused:
      ctx.metrics->CountReadOnlyRefusal(call.api, call.version, call.method);
      return;
    case CallResult::kAnswered:
    case CallResult::kNoAnswer:
    case CallResult::kHandlerFailed:
      ctx.metrics->CountCall(call.api, call.version, call.method,
                             result.kind != CallResult::kAnswered ? "failed"
                             : result.success                     ? "success"
                                                                  : std::to_string(result.code),
                             seconds);
      return;
    case CallResult::kNotFound:
    case CallResult::kUnavailable:
    case CallResult::kBroken:
      return;
  }
}

// The HTTP answer of a call's result.
HttpAnswer ResultAnswer(const CallRequest& call, CallResult* result, CallNote* note) {
  switch (result->kind) {
    case CallResult::kAnswered: {
      if (result->outcomes > 1) {
        syslog(LOG_WARNING, "%s answered %d times; the last answer was sent", note->call.c_str(),
               result->outcomes);
      }
      note->outcome = result->success ? "success" : "error " + std::to_string(result->code);
      HttpAnswer answer;
      // The envelope's bytes were made in SetSuccess (or came over the
      // link) and are sent as they are.
      answer.body =
          !result->text.empty() ? std::move(result->text) : AnswerText(EnvelopeText(*result));
      answer.body += '\n';
      return answer;
    }
    case CallResult::kRefused:
      note->outcome = "refused";
      return FaultAnswer(
          403, "this token is read-only: " + ForLog(call.method) + " needs the full token");
    case CallResult::kNotFound:
      return FaultAnswer(404, result->message);
    case CallResult::kNoAnswer:
    case CallResult::kHandlerFailed:
      // An exception's text can hold anything, so it is screened for the log, and the client gets
      // a 500 without it.
      syslog(LOG_ERR, "%s: %s", note->call.c_str(), ForLog(result->message).c_str());
      return FaultAnswer(500);
    case CallResult::kBroken:
      note->outcome = "broken";
      // The link's messages are the host's own words.
      syslog(LOG_ERR, "%s: %s", note->call.c_str(), result->message.c_str());
      return FaultAnswer(502, result->message);
    case CallResult::kUnavailable: {
      note->outcome = "unavailable";
      syslog(LOG_ERR, "%s: %s", note->call.c_str(), result->message.c_str());
      HttpAnswer answer = FaultAnswer(503, result->message);
      // Nothing ran in this case, so the client is invited to try again; the 502 above has no such
      // header, because there the outcome is unknown.
      answer.headers.emplace_back("Retry-After", std::to_string(kRetryAfterSeconds));
      return answer;
    }
  }
  return FaultAnswer(500);
}

}  // namespace

HttpAnswer AnswerApiRequest(const MethodCaller& caller, bool is_post, const std::string& body,
                            std::string_view query, CallNote* note, const CallContext& ctx) {
  CallRequest call;
  std::string message;
  const bool ok = is_post ? DecodeBody(body, &call, &message) : DecodeQuery(query, &call, &message);
  if (!ok) return FaultAnswer(400, message);
  note->call = ForLog(call.api) + "/" + std::to_string(call.version) + "/" + ForLog(call.method);
  call.access = ctx.access;
  call.peer = std::string(ctx.peer);
  const auto started = std::chrono::steady_clock::now();
  CallResult result = caller.Call(call);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Counting and auditing read the result first; ResultAnswer comes last because it moves the
  // envelope out of it.
  CountCall(ctx, call, result, seconds);
  AuditCall(ctx.audit, call, result);
  return ResultAnswer(call, &result, note);
}

}  // namespace webapi_host

// The frame codec of the link.
#include "host/link/link_frame.h"

#include <algorithm>
#include <memory>
#include <sstream>

#include "host/core/json_text.h"

namespace webapi_host {

namespace {

constexpr char kMagic[] = "VRL";
constexpr char kFull[] = "full";
constexpr char kReadOnly[] = "read-only";

void PutU32(uint32_t v, std::string* out) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>(v >> shift));
}
void PutU64(uint64_t v, std::string* out) {
  PutU32(static_cast<uint32_t>(v >> 32), out);
  PutU32(static_cast<uint32_t>(v), out);
}
uint32_t GetU32(std::string_view in, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(in[at + i]);
  return v;
}
uint64_t GetU64(std::string_view in, size_t at) {
  return static_cast<uint64_t>(GetU32(in, at)) << 32 | GetU32(in, at + 4);
}

// One line of JSON with every string's bytes as they are: the library's
// usual writer puts U+FFFD for bytes that are not UTF-8, and the registry
// process must get the very bytes a client sent (the reader takes them).
std::string WriteExact(const Json::Value& value) {
  thread_local std::unique_ptr<Json::StreamWriter> writer;
  thread_local std::ostringstream stream;
  if (!writer) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    writer.reset(builder.newStreamWriter());
  }
  stream.str(std::string());
  stream.clear();
  writer->write(value, &stream);
  return stream.str();
}

// True when the library's writers put `text` between quotes as it is.
bool IsPlain(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    return c != '\\' && c != '"' && c >= 0x20 && c < 0x80;
  });
}

// True when every string and member name in `value` is plain: then the
// host's fast writer (json_text.h) writes it as the exact one does.
bool AllPlain(const Json::Value& value) {
  switch (value.type()) {
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      return !value.getString(&begin, &end) ||
             IsPlain(std::string_view(begin, static_cast<size_t>(end - begin)));
    }
    case Json::arrayValue:
      return std::all_of(value.begin(), value.end(), AllPlain);
    case Json::objectValue:
      for (auto it = value.begin(); it != value.end(); ++it) {
        const char* end = nullptr;
        const char* name = it.memberName(&end);
        if (!IsPlain(std::string_view(name, static_cast<size_t>(end - name))) || !AllPlain(*it)) {
          return false;
        }
      }
      return true;
    default:
      return true;
  }
}

bool Fail(const char* reason, std::string* error) {
  *error = reason;
  return false;
}

}  // namespace

std::string EncodeHeader(FrameType type, uint32_t length) {
  std::string out(kMagic, 3);
  out.push_back(static_cast<char>(kLinkVersion));
  out.push_back(static_cast<char>(type));
  out.append(3, '\0');
  PutU32(length, &out);
  return out;
}

FrameFault DecodeHeader(std::string_view header, FrameType expected, uint32_t* length) {
  if (header.size() != kFrameHeaderBytes) return FrameFault::kLength;
  if (header.substr(0, 3) != std::string_view(kMagic, 3)) return FrameFault::kMagic;
  if (static_cast<uint8_t>(header[3]) != kLinkVersion) return FrameFault::kVersion;
  if (static_cast<uint8_t>(header[4]) != static_cast<uint8_t>(expected)) return FrameFault::kType;
  if (header[5] != 0 || header[6] != 0 || header[7] != 0) return FrameFault::kReserved;
  *length = GetU32(header, 8);
  const uint32_t max = expected == FrameType::kCall ? kMaxCallPayload : kMaxAnswerPayload;
  return *length > max ? FrameFault::kLength : FrameFault::kNone;
}

std::string EncodeCall(const CallRequest& call) {
  // Written member by member: a whole value built to be written would be a
  // deep copy of the params, and the library's writer goes through a
  // stream. Strings not plain ASCII take the exact writer, so the bytes a
  // client sent (UTF-8 or not) are the ones the registry process reads.
  std::string out;
  out.reserve(96 + call.api.size() + call.method.size() + call.peer.size());
  const auto text = [&out](const char* name, const std::string& value) {
    out += name;
    if (IsPlain(value)) {
      out.push_back('"');
      out += value;
      out.push_back('"');
    } else {
      out += WriteExact(Json::Value(value));
    }
  };
  text("{\"api\":", call.api);
  out += ",\"version\":" + std::to_string(call.version);
  text(",\"method\":", call.method);
  out += ",\"params\":";
  if (AllPlain(call.params)) {
    AppendJsonLine(call.params, &out);
  } else {
    out += WriteExact(call.params);
  }
  out += call.access == Access::kFull ? ",\"access\":\"full\"" : ",\"access\":\"read-only\"";
  text(",\"peer\":", call.peer);
  out.push_back('}');
  return out;
}

bool DecodeCall(const std::string& payload, CallRequest* call, std::string* error) {
  Json::Value parsed;
  if (ParseJson(payload, &parsed) != JsonParse::kOk) return Fail("call is not valid JSON", error);
  // Read through a const view: a missing member is then not added.
  const Json::Value& root = parsed;
  if (!root.isObject()) return Fail("call is not a JSON object", error);
  for (auto it = root.begin(); it != root.end(); ++it) {
    static const char* const kMembers[] = {"api", "version", "method", "params", "access", "peer"};
    const char* end = nullptr;
    const char* begin = it.memberName(&end);
    const std::string_view name(begin, static_cast<size_t>(end - begin));
    if (std::none_of(std::begin(kMembers), std::end(kMembers),
                     [&](const char* m) { return name == m; })) {
      return Fail("call has an unknown member", error);
    }
  }
  const Json::Value& api = root["api"];
  const Json::Value& version = root["version"];
  const Json::Value& method = root["method"];
  const Json::Value& params = root["params"];
  const Json::Value& access = root["access"];
  const Json::Value& peer = root["peer"];
  if (!api.isString() || !method.isString()) {
    return Fail("call's api or method is not a string", error);
  }
  if ((version.type() != Json::intValue && version.type() != Json::uintValue) || !version.isInt()) {
    return Fail("call's version is not an integer", error);
  }
  if (!params.isObject()) return Fail("call's params is not an object", error);
  const std::string access_text = access.isString() ? access.asString() : std::string();
  if (access_text != kFull && access_text != kReadOnly) {
    return Fail("call's access is neither full nor read-only", error);
  }
  if (!peer.isString() || peer.asString().size() > kMaxLinkPeerBytes) {
    return Fail("call's peer is not a short string", error);
  }
  call->api = api.asString();
  call->version = version.asInt();
  call->method = method.asString();
  call->access = access_text == kFull ? Access::kFull : Access::kReadOnly;
  call->peer = peer.asString();
  call->params.swap(parsed["params"]);  // the last use of the view: no copy
  return true;
}

uint32_t AnswerPayloadBytes(const CallResult& result) {
  const size_t message = std::min(result.message.size(), kMaxLinkMessageBytes);
  return static_cast<uint32_t>(kAnswerHeadBytes + result.text.size() + message);
}

std::string EncodeAnswerHead(const CallResult& result, const AuditCounts& counts) {
  std::string out;
  out.reserve(kAnswerHeadBytes);
  out.push_back(static_cast<char>(result.kind));
  out.push_back(result.success ? 1 : 0);
  out.append(2, '\0');
  PutU32(static_cast<uint32_t>(result.outcomes), &out);
  PutU32(static_cast<uint32_t>(result.code), &out);
  PutU32(static_cast<uint32_t>(result.text.size()), &out);
  PutU32(static_cast<uint32_t>(std::min(result.message.size(), kMaxLinkMessageBytes)), &out);
  PutU64(counts.journal_lines, &out);
  PutU64(counts.log_lines, &out);
  PutU64(counts.journal_failures, &out);
  PutU64(counts.dropped, &out);
  return out;
}

bool DecodeAnswerHead(std::string_view head, uint32_t payload_bytes, CallResult* result,
                      AuditCounts* counts, AnswerParts* parts) {
  if (head.size() != kAnswerHeadBytes || payload_bytes < kAnswerHeadBytes) return false;
  const uint8_t kind = static_cast<uint8_t>(head[0]);
  const uint8_t success = static_cast<uint8_t>(head[1]);
  // The link's own faults (kUnavailable, kBroken) are never the registry
  // process's answer.
  if (kind > CallResult::kRefused || success > 1 || head[2] != 0 || head[3] != 0) {
    return false;
  }
  const uint64_t envelope = GetU32(head, 12);
  const uint64_t message = GetU32(head, 16);
  if (message > kMaxLinkMessageBytes || kAnswerHeadBytes + envelope + message != payload_bytes) {
    return false;
  }
  // Only an answered call has an envelope; a success always has one.
  if ((kind != CallResult::kAnswered && (envelope != 0 || success != 0)) ||
      (kind == CallResult::kAnswered && envelope == 0)) {
    return false;
  }
  result->kind = static_cast<CallResult::Kind>(kind);
  result->success = success == 1;
  result->outcomes = static_cast<int>(GetU32(head, 4));
  result->code = static_cast<int>(GetU32(head, 8));
  counts->journal_lines = GetU64(head, 20);
  counts->log_lines = GetU64(head, 28);
  counts->journal_failures = GetU64(head, 36);
  counts->dropped = GetU64(head, 44);
  parts->envelope = static_cast<size_t>(envelope);
  parts->message = static_cast<size_t>(message);
  return true;
}

bool DecodeAnswer(std::string_view payload, CallResult* result, AuditCounts* counts) {
  AnswerParts parts;
  if (payload.size() < kAnswerHeadBytes || payload.size() > UINT32_MAX ||
      !DecodeAnswerHead(payload.substr(0, kAnswerHeadBytes), static_cast<uint32_t>(payload.size()),
                        result, counts, &parts)) {
    return false;
  }
  result->text.clear();
  result->text.append(payload.data() + kAnswerHeadBytes, parts.envelope);
  result->message.assign(payload.data() + kAnswerHeadBytes + parts.envelope, parts.message);
  return true;
}

}  // namespace webapi_host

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
  Json::Value root(Json::objectValue);
  root["api"] = call.api;
  root["version"] = call.version;
  root["method"] = call.method;
  root["params"] = call.params;
  root["access"] = call.access == Access::kFull ? kFull : kReadOnly;
  root["peer"] = call.peer;
  return WriteExact(root);
}

bool DecodeCall(const std::string& payload, CallRequest* call, std::string* error) {
  Json::Value root;
  if (ParseJson(payload, &root) != JsonParse::kOk) return Fail("call is not valid JSON", error);
  if (!root.isObject()) return Fail("call is not a JSON object", error);
  for (const std::string& name : root.getMemberNames()) {
    static const char* const kMembers[] = {"api", "version", "method", "params", "access", "peer"};
    if (std::none_of(std::begin(kMembers), std::end(kMembers),
                     [&](const char* m) { return name == m; })) {
      return Fail("call has an unknown member", error);
    }
  }
  const Json::Value& version = root["version"];
  const Json::Value& access = root["access"];
  const Json::Value& peer = root["peer"];
  if (!root["api"].isString() || !root["method"].isString()) {
    return Fail("call's api or method is not a string", error);
  }
  if ((version.type() != Json::intValue && version.type() != Json::uintValue) || !version.isInt()) {
    return Fail("call's version is not an integer", error);
  }
  if (!root["params"].isObject()) return Fail("call's params is not an object", error);
  if (!access.isString() || (access.asString() != kFull && access.asString() != kReadOnly)) {
    return Fail("call's access is neither full nor read-only", error);
  }
  if (!peer.isString() || peer.asString().size() > kMaxLinkPeerBytes) {
    return Fail("call's peer is not a short string", error);
  }
  call->api = root["api"].asString();
  call->version = version.asInt();
  call->method = root["method"].asString();
  call->params = std::move(root["params"]);
  call->access = access.asString() == kFull ? Access::kFull : Access::kReadOnly;
  call->peer = peer.asString();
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

bool DecodeAnswer(std::string_view payload, CallResult* result, AuditCounts* counts) {
  if (payload.size() < kAnswerHeadBytes) return false;
  const uint8_t kind = static_cast<uint8_t>(payload[0]);
  const uint8_t success = static_cast<uint8_t>(payload[1]);
  // The link's own faults (kUnavailable, kBroken) are never the registry
  // process's answer.
  if (kind > CallResult::kRefused || success > 1 || payload[2] != 0 || payload[3] != 0) {
    return false;
  }
  const uint64_t envelope = GetU32(payload, 12);
  const uint64_t message = GetU32(payload, 16);
  if (message > kMaxLinkMessageBytes || kAnswerHeadBytes + envelope + message != payload.size()) {
    return false;
  }
  // Only an answered call has an envelope; a success always has one.
  if ((kind != CallResult::kAnswered && (envelope != 0 || success != 0)) ||
      (kind == CallResult::kAnswered && envelope == 0)) {
    return false;
  }
  result->kind = static_cast<CallResult::Kind>(kind);
  result->success = success == 1;
  result->outcomes = static_cast<int>(GetU32(payload, 4));
  result->code = static_cast<int>(GetU32(payload, 8));
  result->text.clear();
  result->text.append(payload.data() + kAnswerHeadBytes, envelope);
  result->message.assign(payload.data() + kAnswerHeadBytes + envelope, message);
  counts->journal_lines = GetU64(payload, 20);
  counts->log_lines = GetU64(payload, 28);
  counts->journal_failures = GetU64(payload, 36);
  counts->dropped = GetU64(payload, 44);
  return true;
}

}  // namespace webapi_host

// The frames of the link between the network side and the registry
// process: one call frame from the network side, one answer frame back.
//
// A frame is a 12-byte header and a payload:
//   "VRL"  version (1)  type (1 call, 2 answer)  3 zero bytes
//   payload length, u32 big-endian
// A call's payload is at most kMaxCallPayload bytes, an answer's at most
// kMaxAnswerPayload. Any fault in a header (magic, version, type, reserved
// bytes, length) makes the frame unreadable: the reader closes the
// connection.
//
// A call's payload is one JSON object {"api","version","method","params",
// "access","peer"}, read with the host's strict reader (json_text.h) and
// checked as a request's body is: "api" and "method" strings, "version" an
// integer, "params" an object, "access" "full" or "read-only", "peer" a
// string of at most kMaxLinkPeerBytes; nothing else.
//
// An answer's payload is binary, big-endian: a 52-byte head (kind,
// success, two zero bytes, outcomes, code, the lengths of the envelope and
// of the message, then the registry process's four audit counters) and the
// envelope's bytes (exactly what the HTTP side sends), then the message.
//
// Thread-safety: pure functions.
#ifndef VORN_HOST_LINK_FRAME_H_
#define VORN_HOST_LINK_FRAME_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

#include "host/api/api_call.h"
#include "host/api/method_caller.h"
#include "host/core/server_limits.h"

namespace webapi_host {

constexpr size_t kFrameHeaderBytes = 12;
constexpr uint8_t kLinkVersion = 1;
// A call is a request's body at most (--max-body), re-encoded: what escapes
// add to it is bounded by the slack.
constexpr uint32_t kMaxCallPayload = static_cast<uint32_t>(kMaxBodyRange.max) + (64u << 10);
constexpr uint32_t kMaxAnswerPayload = 512u << 20;
constexpr size_t kMaxLinkPeerBytes = 256;
constexpr size_t kMaxLinkMessageBytes = 4096;
constexpr size_t kAnswerHeadBytes = 52;

enum class FrameType : uint8_t { kCall = 1, kAnswer = 2 };

enum class FrameFault { kNone, kMagic, kVersion, kType, kReserved, kLength };

// The header of a frame of `type` with `length` payload bytes.
std::string EncodeHeader(FrameType type, uint32_t length);
// Reads a header of the type expected; its payload's length in *length.
FrameFault DecodeHeader(std::string_view header, FrameType expected, uint32_t* length);

// The registry process's audit counters, as the network side shows them.
struct AuditCounts {
  uint64_t journal_lines = 0;
  uint64_t log_lines = 0;
  uint64_t journal_failures = 0;
  uint64_t dropped = 0;
};

std::string EncodeCall(const CallRequest& call);
// False with a one-line reason when the payload is not a well-formed call.
bool DecodeCall(const std::string& payload, CallRequest* call, std::string* error);

// An answer's head; the envelope's bytes are `result.text`'s, sent after it
// as they are (AnswerText's blocks), then the message.
std::string EncodeAnswerHead(const CallResult& result, const AuditCounts& counts);
// The payload's length of that answer.
uint32_t AnswerPayloadBytes(const CallResult& result);
// Reads a whole answer payload; false when it is malformed.
bool DecodeAnswer(std::string_view payload, CallResult* result, AuditCounts* counts);

// The same in two steps, for a reader that puts the envelope's bytes
// straight into the answer's text: the head of a payload of
// `payload_bytes` gives the result's kind, success, outcomes and code, the
// counts, and the lengths of what follows; false when it is malformed.
struct AnswerParts {
  size_t envelope = 0;
  size_t message = 0;
};
bool DecodeAnswerHead(std::string_view head, uint32_t payload_bytes, CallResult* result,
                      AuditCounts* counts, AnswerParts* parts);

}  // namespace webapi_host

#endif  // VORN_HOST_LINK_FRAME_H_

// Fuzz target for the link's decoders (host/link/link_frame.h): what the
// registry process reads from its socket, and what the network side reads
// back.
//
// The input is taken three ways: as a frame (header, then its payload when
// the header is sound and the input holds it), as a call's payload and as
// an answer's payload. Invariants (a violation aborts):
//   - no decoder crashes, and none accepts a header with a fault;
//   - a header that decodes is byte for byte the one EncodeHeader makes of
//     its type and length;
//   - a call that decodes encodes to a call that decodes to the same call;
//   - an answer that decodes encodes back to exactly its payload's bytes,
//     and is never one of the link's own faults (kUnavailable, kBroken).
//
// Thread-safety: libFuzzer calls the entry point from one thread.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <string_view>

#include "host/link/link_frame.h"

namespace {

using webapi_host::AuditCounts;
using webapi_host::CallRequest;
using webapi_host::CallResult;
using webapi_host::FrameFault;
using webapi_host::FrameType;

[[noreturn]] void Broken(const char* what, std::string_view data) {
  fprintf(stderr, "fuzz_link_frame: invariant broken: %s\ninput (%zu bytes):", what, data.size());
  for (unsigned char c : data) fprintf(stderr, " %02x", c);
  fprintf(stderr, "\n");
  abort();
}

void Check(bool ok, const char* what, std::string_view data) {
  if (!ok) Broken(what, data);
}

void CheckCall(const std::string& payload) {
  CallRequest call;
  std::string error;
  if (!webapi_host::DecodeCall(payload, &call, &error)) return;
  CallRequest again;
  Check(webapi_host::DecodeCall(webapi_host::EncodeCall(call), &again, &error),
        "an encoded call does not decode", payload);
  Check(again.api == call.api && again.version == call.version && again.method == call.method &&
            again.params == call.params && again.access == call.access && again.peer == call.peer,
        "a call does not survive its round trip", payload);
}

void CheckAnswer(std::string_view payload) {
  CallResult result;
  AuditCounts counts;
  if (!webapi_host::DecodeAnswer(payload, &result, &counts)) return;
  Check(result.kind != CallResult::kUnavailable && result.kind != CallResult::kBroken,
        "an answer claims a fault of the link", payload);
  const std::string encoded =
      webapi_host::EncodeAnswerHead(result, counts) + result.text.ToString() + result.message;
  Check(encoded == payload, "an answer does not encode back to its bytes", payload);
  Check(webapi_host::AnswerPayloadBytes(result) == payload.size(),
        "an answer's length is not its payload's", payload);
}

void CheckFrame(std::string_view data) {
  if (data.size() < webapi_host::kFrameHeaderBytes) return;
  const std::string_view header = data.substr(0, webapi_host::kFrameHeaderBytes);
  for (FrameType type : {FrameType::kCall, FrameType::kAnswer}) {
    uint32_t length = 0;
    if (webapi_host::DecodeHeader(header, type, &length) != FrameFault::kNone) continue;
    Check(webapi_host::EncodeHeader(type, length) == header,
          "a header that decodes is not the one encoded", data);
    const std::string_view payload = data.substr(webapi_host::kFrameHeaderBytes);
    if (payload.size() != length) continue;
    if (type == FrameType::kCall) {
      CheckCall(std::string(payload));
    } else {
      CheckAnswer(payload);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckFrame(input);
  CheckCall(std::string(input));
  CheckAnswer(input);
  return 0;
}

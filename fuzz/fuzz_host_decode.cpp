// Fuzz target for the host's request decoding (host/json_text.h): strict
// JSON parsing with its nesting limit, the decoding of one query value, and
// one-line output; plus the fault envelope of host/api_call.h.
//
// Invariants (a violation aborts), for any input text T:
//   - ParseJson never crashes; kOk leaves a value nested at most
//     kMaxJsonDepth deep, which a reference parser (the JSON library, strict,
//     with a generous stack) reads from T as the same value;
//   - a parsed value written by WriteJsonLine is byte for byte what the JSON
//     library's own one-line writer writes, and one line, and so is the data
//     in the success envelope that SetSuccess writes into an answer's blocks; when its strings
//     and member names are UTF-8 it parses back (kOk) to an equal value (the
//     JSON library writes a byte sequence that is not UTF-8 as U+FFFD);
//   - T followed by garbage never parses; when T parses, "[" T "]" parses
//     to [value] while the nesting stays within the limit, and is kTooDeep
//     when T was already at the deepest nesting allowed;
//   - DecodeQueryValue: false exactly when ParseJson says kTooDeep; true
//     with the parsed value when T is kOk, else with T itself as a string;
//   - HostFaultText(T) parses, with "success" false and, when T is UTF-8,
//     the message T.
//
// Thread-safety: libFuzzer calls the entry point from one thread.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <json/json.h>

#include <memory>
#include <sstream>
#include <string>

#include "host/api/api_call.h"
#include "host/core/json_text.h"
#include "host/http/http_answer.h"

namespace {

using webapi_host::JsonParse;
using webapi_host::kMaxJsonDepth;

[[noreturn]] void Broken(const std::string& what, const std::string& text) {
  fprintf(stderr, "fuzz_host_decode: invariant broken: %s\ninput (%zu bytes):", what.c_str(),
          text.size());
  for (unsigned char c : text) fprintf(stderr, " %02x", c);
  fprintf(stderr, "\n");
  abort();
}

void Check(bool ok, const char* what, const std::string& text) {
  if (!ok) Broken(what, text);
}

// Nesting depth of arrays and objects: 0 for a scalar.
unsigned Depth(const Json::Value& v) {
  if (!v.isArray() && !v.isObject()) return 0;
  unsigned deepest = 0;
  for (const Json::Value& child : v) {
    unsigned d = Depth(child);
    if (d > deepest) deepest = d;
  }
  return deepest + 1;
}

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, at
// most U+10FFFF). The JSON library reads other bytes in strings as they
// are but writes each bad sequence as U+FFFD, so only UTF-8 round-trips.
bool IsUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    unsigned cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// True when every string and member name in `v` is UTF-8.
bool AllUtf8(const Json::Value& v) {
  if (v.isString()) return IsUtf8(v.asString());
  if (v.isObject()) {
    for (const std::string& name : v.getMemberNames()) {
      if (!IsUtf8(name) || !AllUtf8(v[name])) return false;
    }
    return true;
  }
  if (v.isArray()) {
    for (const Json::Value& child : v) {
      if (!AllUtf8(child)) return false;
    }
  }
  return true;
}

// The JSON library, strict, with room for any depth an input of this size
// can reach (libFuzzer's -max_len bounds it).
bool ReferenceParse(const std::string& text, Json::Value* out) {
  static const std::unique_ptr<Json::CharReader> reader = [] {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder["strictRoot"] = false;
    builder["stackLimit"] = 100000;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
  }();
  std::string errors;
  try {
    return reader->parse(text.data(), text.data() + text.size(), out, &errors);
  } catch (const Json::Exception&) {
    return false;
  }
}

// The JSON library's own one-line text of `value`.
std::string LibraryLine(const Json::Value& value) {
  static const std::unique_ptr<Json::StreamWriter> writer = [] {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
  }();
  std::ostringstream out;
  writer->write(value, &out);
  return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  Json::Value parsed;
  const JsonParse result = webapi_host::ParseJson(text, &parsed);
  if (result == JsonParse::kOk) {
    Check(Depth(parsed) <= kMaxJsonDepth, "a parsed value is nested past the limit", text);
    Json::Value reference;
    Check(ReferenceParse(text, &reference) && reference == parsed,
          "the reference parser reads another value", text);

    const std::string line = webapi_host::WriteJsonLine(parsed);
    Check(line.find('\n') == std::string::npos, "WriteJsonLine wrote a newline", text);
    Check(line == LibraryLine(parsed), "WriteJsonLine differs from the library's writer", text);
    // The answer's bytes as SetSuccess makes them, in blocks.
    webapi_host::AnswerText envelope;
    webapi_host::AppendSuccessEnvelope(parsed, &envelope);
    Check(envelope.ToString() == "{\"success\":true,\"data\":" + line + "}",
          "the success envelope differs from the library's writer", text);
    // Not UTF-8, two member names can both be written as U+FFFD, and then
    // the text has a repeated name, which strict parsing refuses.
    const bool utf8 = AllUtf8(parsed);
    Json::Value again;
    Check(!utf8 || webapi_host::ParseJson(line, &again) == JsonParse::kOk,
          "a written value does not parse back", text);
    Check(!utf8 || again == parsed, "a written value does not parse back to itself", text);

    Json::Value ignored;
    Check(webapi_host::ParseJson(text + " x", &ignored) != JsonParse::kOk,
          "text after the value was accepted", text);
    Json::Value wrapped;
    const JsonParse outer = webapi_host::ParseJson("[" + text + "]", &wrapped);
    if (Depth(parsed) < kMaxJsonDepth) {
      Check(outer == JsonParse::kOk && wrapped.size() == 1 && wrapped[0] == parsed,
            "a value one level down does not parse", text);
    } else {
      Check(outer == JsonParse::kTooDeep, "nesting past the limit was not refused", text);
    }
  }

  Json::Value decoded;
  const bool decoded_ok = webapi_host::DecodeQueryValue(text, &decoded);
  Check(decoded_ok == (result != JsonParse::kTooDeep),
        "DecodeQueryValue refuses other than too-deep values", text);
  if (result == JsonParse::kOk) {
    Check(decoded == parsed, "a JSON query value decodes to another value", text);
  } else if (result == JsonParse::kInvalid) {
    Check(decoded.isString() && decoded.asString() == text,
          "a non-JSON query value is not the text itself", text);
  }

  Json::Value fault;
  Check(webapi_host::ParseJson(webapi_host::HostFaultText(text), &fault) == JsonParse::kOk &&
            fault.isObject() && fault["success"] == Json::Value(false) &&
            (!IsUtf8(text) || fault["error"]["message"] == Json::Value(text)),
        "HostFaultText does not carry the message", text);
  return 0;
}

// Strict JSON parsing with a depth limit, query-value decoding, output.
#include "host/core/json_text.h"

#include <memory>
#include <sstream>

namespace webapi_host {

namespace {

// One reader per thread, built once: building one per call costs more than
// parsing a small request.
Json::CharReader& StrictReader() {
  thread_local std::unique_ptr<Json::CharReader> reader;
  if (reader) return *reader;
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder["strictRoot"] = false;  // a query value may be a scalar
  // PreScan has already bounded the depth; the reader's own limit is
  // a backstop (it counts arrays and objects slightly differently).
  builder["stackLimit"] = 2 * kMaxJsonDepth;
  reader.reset(builder.newCharReader());
  return *reader;
}

// True when `token` is a number as JSON spells it:
// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
// The JSON library's reader also takes "01", "1." and the like; a query
// value such as "007" must stay a string.
bool IsJsonNumber(const std::string& token) {
  size_t i = 0;
  const size_t n = token.size();
  auto digits = [&] {
    size_t start = i;
    while (i < n && token[i] >= '0' && token[i] <= '9') ++i;
    return i - start;
  };
  if (i < n && token[i] == '-') ++i;
  if (i < n && token[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return false;
  }
  if (i < n && token[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < n && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < n && (token[i] == '+' || token[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == n;
}

bool IsNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Checks what the JSON library's reader does not, before it runs: that no
// array or object is nested deeper than kMaxJsonDepth (brackets inside
// strings do not count), that every number outside strings is written as
// JSON writes numbers, and that there is no comment. Linear; kOk when the
// reader may go on.
JsonParse PreScan(const std::string& text) {
  unsigned depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '/') {
      // A comment: the reader refuses most in strict mode, but takes one
      // that follows an object's opening brace.
      return JsonParse::kInvalid;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return JsonParse::kTooDeep;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9')) {
      size_t end = i;
      while (end < text.size() && IsNumberChar(text[end])) ++end;
      if (!IsJsonNumber(text.substr(i, end - i))) return JsonParse::kInvalid;
      i = end - 1;
    }
  }
  return JsonParse::kOk;
}

}  // namespace

JsonParse ParseJson(const std::string& text, Json::Value* out) {
  // A raw NUL byte is never JSON (in a string it must be escaped), and the
  // reader would take it for the end of the text and ignore what follows.
  if (text.find('\0') != std::string::npos) return JsonParse::kInvalid;
  Json::CharReader& reader = StrictReader();
  JsonParse scan = PreScan(text);
  if (scan != JsonParse::kOk) return scan;
  Json::Value value;
  std::string errors;
  try {
    if (!reader.parse(text.data(), text.data() + text.size(), &value, &errors)) {
      return JsonParse::kInvalid;
    }
  } catch (const Json::Exception&) {
    // The reader throws when the nesting exceeds its stack limit.
    return JsonParse::kTooDeep;
  }
  *out = std::move(value);
  return JsonParse::kOk;
}

bool DecodeQueryValue(const std::string& text, Json::Value* out) {
  switch (ParseJson(text, out)) {
    case JsonParse::kOk:
      return true;
    case JsonParse::kTooDeep:
      return false;
    case JsonParse::kInvalid:
      break;
  }
  *out = Json::Value(text);
  return true;
}

namespace {

// The JSON library's one-line writer, for what AppendJsonLine leaves to it.
template <typename Out>
void AppendWithLibrary(const Json::Value& value, Out* out) {
  thread_local std::unique_ptr<Json::StreamWriter> writer;
  thread_local std::ostringstream stream;
  if (!writer) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    writer.reset(builder.newStreamWriter());
  }
  stream.str(std::string());
  stream.clear();
  writer->write(value, &stream);
  *out += stream.str();
}

// True when the library's writer puts `text` between quotes as it is.
bool IsPlainText(const char* begin, const char* end) {
  for (const char* p = begin; p != end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\\' || c == '"' || c < 0x20 || c > 0x7F) return false;
  }
  return true;
}

template <typename Out>
void AppendText(const char* begin, const char* end, Out* out) {
  if (IsPlainText(begin, end)) {
    out->push_back('"');
    out->append(begin, static_cast<size_t>(end - begin));
    out->push_back('"');
  } else {
    AppendWithLibrary(Json::Value(begin, end), out);  // escapes as the library does
  }
}

template <typename Out>
void AppendValue(const Json::Value& value, Out* out) {
  switch (value.type()) {
    case Json::nullValue:
      *out += "null";
      return;
    case Json::booleanValue:
      *out += value.asBool() ? "true" : "false";
      return;
    case Json::intValue:
      *out += Json::valueToString(value.asLargestInt());
      return;
    case Json::uintValue:
      *out += Json::valueToString(value.asLargestUInt());
      return;
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      if (value.getString(&begin, &end)) AppendText(begin, end, out);
      return;
    }
    case Json::arrayValue: {
      out->push_back('[');
      bool first = true;
      for (const Json::Value& item : value) {
        if (!first) out->push_back(',');
        first = false;
        AppendValue(item, out);
      }
      out->push_back(']');
      return;
    }
    case Json::objectValue: {
      out->push_back('{');
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (it != value.begin()) out->push_back(',');
        const char* end = nullptr;
        const char* name = it.memberName(&end);
        AppendText(name, end, out);
        out->push_back(':');
        AppendValue(*it, out);
      }
      out->push_back('}');
      return;
    }
    case Json::realValue:
      break;
  }
  AppendWithLibrary(value, out);  // numbers with a fraction: the library's own digits
}

}  // namespace

// The library's writer goes through a stream and, for every object, copies
// its member names and looks each up again; this walks the value once into
// the output, byte for byte what the library writes (a test holds it to it).
void AppendJsonLine(const Json::Value& value, std::string* out) { AppendValue(value, out); }
void AppendJsonLine(const Json::Value& value, AnswerText* out) { AppendValue(value, out); }

std::string WriteJsonLine(const Json::Value& value) {
  std::string out;
  AppendJsonLine(value, &out);
  return out;
}

}  // namespace webapi_host

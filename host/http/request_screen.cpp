// Head screening: Host, route, credential, framing, length, coding, query.
#include "host/http/request_screen.h"

#include <strings.h>

#include "host/auth/token.h"
#include "host/core/number_text.h"
#include "host/http/http_status.h"

namespace webapi_host {

namespace {

bool NameIs(const std::string& name, const char* wanted) {
  return strcasecmp(name.c_str(), wanted) == 0;
}

// The fields named `name`, in order.
std::vector<const std::string*> Values(const RequestHead& head, const char* name) {
  std::vector<const std::string*> out;
  for (const auto& field : head.fields) {
    if (NameIs(field.first, name)) out.push_back(&field.second);
  }
  return out;
}

// A Content-Length: digits only, 18 at most.
bool ReadLength(std::string_view text, uint64_t* length) {
  long long n = 0;
  if (!ParseDecimal(text, 0, 999999999999999999LL, &n)) return false;
  *length = static_cast<uint64_t>(n);
  return true;
}

std::string Trimmed(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return "";
  size_t end = text.find_last_not_of(" \t");
  return std::string(text.substr(begin, end - begin + 1));
}

void Refuse(Verdict* verdict, HttpAnswer answer) {
  verdict->go_on = false;
  verdict->refusal = std::move(answer);
}

// The credential's verdict as a 401 answer, or nothing (status 0) when it
// is valid.
HttpAnswer CheckCredential(const RequestHead& head, const std::string& token,
                           const std::string* read_token, Access* access) {
  std::vector<const std::string*> values = Values(head, "Authorization");
  *access = Access::kNone;
  Credential c = values.size() > 1
                     ? Credential::kMalformed
                     : CheckBearerAccess(values.size() == 1, values.empty() ? "" : *values[0],
                                         token, read_token, access);
  HttpAnswer answer;
  answer.status = 0;
  if (c == Credential::kValid) return answer;
  answer = FaultAnswer(401, c == Credential::kMissing     ? "missing credential"
                            : c == Credential::kMalformed ? "malformed credential"
                                                          : "wrong credential");
  answer.headers.emplace_back("WWW-Authenticate", "Bearer");
  return answer;
}

// Host, route and credential, and a GET call's query. True when they
// decide the verdict; false for a POST to the API, whose framing is next.
bool ScreenAccess(const RequestHead& head, const ServerLimits& limits, const std::string& token,
                  const std::string* read_token, Verdict* verdict) {
  const size_t hosts = Values(head, "Host").size();
  if (hosts > 1 || (hosts == 0 && head.version >= 11)) {
    verdict->close_after = true;
    Refuse(verdict, FaultAnswer(400, hosts > 1 ? "more than one Host" : "missing Host"));
    return true;
  }

  verdict->route = RouteRequest(head.method, head.target);
  switch (verdict->route.kind) {
    case Route::kNotFound:
      Refuse(verdict, FaultAnswer(404));
      return true;
    case Route::kMethodNotAllowed: {
      HttpAnswer answer = FaultAnswer(405);
      answer.headers.emplace_back("Allow", verdict->route.allow);
      Refuse(verdict, std::move(answer));
      return true;
    }
    case Route::kAsset:
    case Route::kHealth:
      verdict->go_on = true;  // a page or health request's body is never read
      return true;
    case Route::kMetrics:
    case Route::kAccess:
    case Route::kAudit:
    case Route::kApi:
      break;
  }

  HttpAnswer credential = CheckCredential(head, token, read_token, &verdict->access);
  if (credential.status != 0) {
    Refuse(verdict, std::move(credential));
    return true;
  }
  if (verdict->route.kind != Route::kApi) {
    verdict->go_on = true;  // a GET: its body is never read
    return true;
  }

  if (head.method != "POST") {
    if (TargetQuery(head.target).size() > limits.max_query) {
      Refuse(verdict, FaultAnswer(414, "query too long"));
    } else {
      verdict->go_on = true;  // a GET's body is never read
    }
    return true;
  }
  return false;
}

// A POST's framing, declared length and content coding.
void ScreenBody(const RequestHead& head, const ServerLimits& limits,
                const std::vector<const std::string*>& lengths,
                const std::vector<const std::string*>& codings, Verdict* verdict) {
  if (!codings.empty() && !lengths.empty()) {
    return Refuse(verdict,
                  FaultAnswer(400, "request has both Content-Length and Transfer-Encoding"));
  }
  if (!codings.empty()) {
    if (codings.size() > 1 || strcasecmp(Trimmed(*codings[0]).c_str(), "chunked") != 0) {
      return Refuse(verdict, FaultAnswer(501, "unsupported transfer coding"));
    }
    verdict->framing = Verdict::kChunked;
  } else if (!lengths.empty()) {
    if (lengths.size() > 1 || !ReadLength(*lengths[0], &verdict->length)) {
      return Refuse(verdict, FaultAnswer(400, "malformed Content-Length"));
    }
    if (verdict->length > limits.max_body) return Refuse(verdict, FaultAnswer(413));
    if (verdict->length > 0) verdict->framing = Verdict::kLength;
  }

  std::vector<const std::string*> encodings = Values(head, "Content-Encoding");
  if (encodings.size() > 1) return Refuse(verdict, FaultAnswer(415));
  if (encodings.size() == 1) {
    const std::string coding = Trimmed(*encodings[0]);
    if (strcasecmp(coding.c_str(), "gzip") == 0 || strcasecmp(coding.c_str(), "x-gzip") == 0) {
      verdict->coding = ContentCoding::kGzip;
    } else if (strcasecmp(coding.c_str(), "deflate") == 0) {
      verdict->coding = ContentCoding::kDeflate;
    } else if (strcasecmp(coding.c_str(), "identity") != 0) {
      return Refuse(verdict, FaultAnswer(415));
    }
  }
  verdict->close_after = false;  // the body will be read in full
  verdict->go_on = true;
}

}  // namespace

Verdict ScreenRequest(const RequestHead& head, const ServerLimits& limits, const std::string& token,
                      const std::string* read_token) {
  Verdict verdict;
  std::vector<const std::string*> lengths = Values(head, "Content-Length");
  std::vector<const std::string*> codings = Values(head, "Transfer-Encoding");
  const bool declares_body = !codings.empty() || (!lengths.empty() && *lengths[0] != "0");
  verdict.close_after = declares_body;  // until a body is found readable
  for (const std::string* expect : Values(head, "Expect")) {
    if (strcasecmp(Trimmed(*expect).c_str(), "100-continue") == 0) verdict.expect_continue = true;
  }
  if (!ScreenAccess(head, limits, token, read_token, &verdict)) {
    ScreenBody(head, limits, lengths, codings, &verdict);
  }
  return verdict;
}

std::string DiagnoseBadHead(std::string_view raw, int* status) {
  size_t end = raw.find("\r\n\r\n");
  if (end != std::string_view::npos) raw = raw.substr(0, end);
  size_t lengths = 0;
  size_t codings = 0;
  bool bad_length = false;
  // Every line is looked at: the parser may have taken the request line
  // already, and the request line never looks like these fields.
  size_t at = 0;
  while (at < raw.size()) {
    size_t next = raw.find("\r\n", at);
    std::string_view line =
        raw.substr(at, next == std::string_view::npos ? raw.size() - at : next - at);
    at = next == std::string_view::npos ? raw.size() : next + 2;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    if (NameIs(name, "Content-Length")) {
      ++lengths;
      uint64_t length = 0;
      if (!ReadLength(Trimmed(line.substr(colon + 1)), &length)) bad_length = true;
    } else if (NameIs(name, "Transfer-Encoding")) {
      ++codings;
    }
  }
  *status = 400;
  if (lengths > 0 && codings > 0) return "request has both Content-Length and Transfer-Encoding";
  if (lengths > 1 || bad_length) return "malformed Content-Length";
  if (codings > 1) {
    *status = 501;
    return "unsupported transfer coding";
  }
  return StatusMessage(400);
}

}  // namespace webapi_host

// The HTTP server: request decoding, authentication, dispatch, access log.
#include "host/http_server.h"

#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "host/api_call.h"
#include "host/http_connection.h"
#include "host/json_text.h"
#include "host/token.h"
#include "ui/ui_assets.h"

namespace webapi_host {

namespace {

constexpr char kPath[] = "/webapi";
constexpr size_t kMaxLoggedName = 80;

using Clock = std::chrono::steady_clock;

// What the access line of the request being served on this thread says.
// httplib serves a request on one thread from routing to logging.
struct AccessInfo {
  bool active = false;  // set when the request was first screened
  Clock::time_point start;
  std::string call = "-";     // "api/version/method" once decoded
  std::string outcome = "-";  // "success", "error N"
};
thread_local AccessInfo t_access;

// Printable ASCII only, cut short: names from requests go to the log.
std::string ForLog(const std::string& text) {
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

void SetJson(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body + "\n", "application/json");
}

void Fault(httplib::Response& res, int status, const std::string& message) {
  SetJson(res, status, HostFaultText(message));
}

const char* DefaultMessage(int status) {
  switch (status) {
    case 400:
      return "malformed request";
    case 401:
      return "missing or wrong credential";
    case 404:
      return "not found";
    case 405:
      return "method not allowed";
    case 408:
      return "request timeout";
    case 413:
      return "request body too large";
    case 414:
      return "request URI too long";
    case 416:
      return "range not satisfiable";
    case 500:
      return "internal error";
    default:
      return "request failed";
  }
}

// Headers of every answer: the page may load only its own files and be
// framed by no one; API answers are never cached.
void SetCommonHeaders(const httplib::Request& req, httplib::Response& res) {
  res.set_header("Content-Security-Policy",
                 "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
                 "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
                 "frame-ancestors 'none'");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  if (req.path == kPath) res.set_header("Cache-Control", "no-store");
}

// A request decoded into one API call.
struct ApiRequest {
  std::string api;
  int version = 0;
  std::string method;
  Json::Value params{Json::objectValue};
};

// True when `value` is a JSON integer that fits the version's int (a JSON
// 1.0 is a real, not an integer).
bool IsVersion(const Json::Value& value) {
  return (value.type() == Json::intValue || value.type() == Json::uintValue) && value.isInt();
}

// Answers "Connection: close" and ends the connection after the answer:
// for a request whose body is not read in full.
void EndConnection(const httplib::Request& req, httplib::Response& res) {
  ConnectionServer::CloseAfterResponse();
  if (!res.has_header("Connection") && req.get_header_value("Connection") != "close") {
    res.set_header("Connection", "close");
  }
}

// True when the request says a body follows its head.
bool DeclaresBody(const httplib::Request& req) {
  return req.has_header("Transfer-Encoding") ||
         (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
}

// How a body is delimited, as the HTTP library will read it.
struct BodyFraming {
  enum Kind { kNone, kLength, kChunked } kind = kNone;
  uint64_t length = 0;  // kLength
};

// Reads the framing headers. Returns 0, or the status that refuses the
// request with *message: framing the library and the client might read
// differently is not trusted.
int ReadFraming(const httplib::Request& req, BodyFraming* framing, std::string* message) {
  size_t codings = req.get_header_value_count("Transfer-Encoding");
  size_t lengths = req.get_header_value_count("Content-Length");
  if (codings > 0 && lengths > 0) {
    *message = "request has both Content-Length and Transfer-Encoding";
    return 400;
  }
  if (codings > 0) {
    if (codings > 1 || strcasecmp(req.get_header_value("Transfer-Encoding").c_str(), "chunked")) {
      *message = "unsupported transfer coding";
      return 501;
    }
    framing->kind = BodyFraming::kChunked;
    return 0;
  }
  if (lengths > 0) {
    const std::string text = req.get_header_value("Content-Length");
    if (lengths > 1 || text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
      *message = "malformed Content-Length";
      return 400;
    }
    framing->length = strtoull(text.c_str(), nullptr, 10);
    if (framing->length > 0) framing->kind = BodyFraming::kLength;
  }
  return 0;
}

// Decodes a POST body; on failure returns false with the 400 message.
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
  const Json::Value& params = root["params"];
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
  if (params.isObject()) out->params = params;
  return true;
}

// Decodes a GET query; on failure returns false with the 400 message.
bool DecodeQuery(const httplib::Params& query, ApiRequest* out, std::string* message) {
  bool have_api = false;
  bool have_version = false;
  bool have_method = false;
  for (const auto& item : query) {
    const std::string& name = item.first;
    const std::string& text = item.second;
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
        out->params[name] = value;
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

class WebApiServer {
 public:
  WebApiServer(const VORN::ModuleLoader& loader, const ServeOptions& options,
               const std::string& token)
      : loader_(loader), options_(options), token_(token) {}

  // Everything that can be decided from the request's head, before a byte
  // of its body is read: path, method, credential, body framing and a
  // declared length over the limit. Returns true when the request may go
  // on; otherwise the answer is made, and the connection ends after it when
  // a body was declared. Runs first for every request (and again, with the
  // same outcome, from the handlers); asks the client for the body
  // (100 Continue) only once this passed.
  bool Screen(const httplib::Request& req, httplib::Response& res) const {
    if (!t_access.active) {
      t_access.active = true;
      t_access.start = Clock::now();
    }
    const bool has_body = DeclaresBody(req);
    auto refuse = [&](int status, const std::string& message) {
      Fault(res, status, message);
      if (has_body) EndConnection(req, res);
      return false;
    };
    if (req.path != kPath) return refuse(404, DefaultMessage(404));
    // HEAD is refused too: a GET can name any method, delete included.
    if (req.method != "GET" && req.method != "POST") {
      res.set_header("Allow", "GET, POST");
      return refuse(405, DefaultMessage(405));
    }
    if (!Authorized(req, res)) {
      if (has_body) EndConnection(req, res);
      return false;
    }
    if (req.method != "POST") {
      if (has_body) EndConnection(req, res);  // a GET's body is never read
      return true;
    }
    BodyFraming framing;
    std::string message;
    int status = ReadFraming(req, &framing, &message);
    if (status != 0) return refuse(status, message);
    if (framing.kind == BodyFraming::kLength && framing.length > options_.max_body) {
      return refuse(413, DefaultMessage(413));
    }
    return true;
  }

  // Checks the credential; on failure answers 401 and returns false.
  bool Authorized(const httplib::Request& req, httplib::Response& res) const {
    size_t count = req.get_header_value_count("Authorization");
    Credential c = count > 1
                       ? Credential::kMalformed
                       : CheckBearer(count == 1, req.get_header_value("Authorization"), token_);
    if (c == Credential::kValid) return true;
    res.set_header("WWW-Authenticate", "Bearer");
    Fault(res, 401,
          c == Credential::kMissing     ? "missing credential"
          : c == Credential::kMalformed ? "malformed credential"
                                        : "wrong credential");
    return false;
  }

  void HandlePost(const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& reader) const {
    if (!Screen(req, res)) return;
    std::string body;
    if (!ReadBody(req, reader, &body, res)) return;
    ApiRequest call;
    std::string message;
    if (!DecodeBody(body, &call, &message)) {
      Fault(res, 400, message);
      return;
    }
    Answer(call, res);
  }

  void HandleGet(const httplib::Request& req, httplib::Response& res) const {
    if (!Screen(req, res)) return;
    size_t mark = req.target.find('?');
    if (mark != std::string::npos && req.target.size() - mark - 1 > options_.max_query) {
      Fault(res, 414, "query too long");
      return;
    }
    ApiRequest call;
    std::string message;
    if (!DecodeQuery(req.params, &call, &message)) {
      Fault(res, 400, message);
      return;
    }
    Answer(call, res);
  }

 private:
  // Reads a screened POST's body into *body, counting: the limit holds for
  // chunked and compressed bodies too (it counts the decoded bytes). On
  // failure answers 413 or 400, ends the connection and returns false.
  bool ReadBody(const httplib::Request& req, const httplib::ContentReader& reader,
                std::string* body, httplib::Response& res) const {
    BodyFraming framing;
    std::string unused;
    ReadFraming(req, &framing, &unused);
    if (framing.kind == BodyFraming::kNone) return true;  // no body follows
    if (req.is_multipart_form_data()) {
      // Not JSON; the library would parse it as form parts.
      Fault(res, 400, "request body is not valid JSON");
      EndConnection(req, res);
      return false;
    }
    const size_t max_body = options_.max_body;
    bool over = false;
    bool read = reader([body, max_body, &over](const char* data, size_t size) {
      if (size > max_body - body->size()) {
        over = true;
        return false;
      }
      body->append(data, size);
      return true;
    });
    if (read) return true;
    if (over) {
      Fault(res, 413, DefaultMessage(413));
    } else {
      Fault(res, 400, "request body could not be read");
    }
    EndConnection(req, res);
    return false;
  }

  void Answer(const ApiRequest& call, httplib::Response& res) const {
    t_access.call =
        ForLog(call.api) + "/" + std::to_string(call.version) + "/" + ForLog(call.method);
    CallResult result = CallMethod(loader_, call.api, call.version, call.method, call.params);
    switch (result.kind) {
      case CallResult::kAnswered:
        if (result.outcomes > 1) {
          syslog(LOG_WARNING, "%s answered %d times; the last answer was sent",
                 t_access.call.c_str(), result.outcomes);
        }
        t_access.outcome = result.success ? "success" : "error " + std::to_string(result.code);
        SetJson(res, 200, EnvelopeText(result));
        return;
      case CallResult::kNotFound:
        Fault(res, 404, result.message);
        return;
      case CallResult::kNoAnswer:
      case CallResult::kHandlerFailed:
        syslog(LOG_ERR, "%s: %s", t_access.call.c_str(), ForLog(result.message).c_str());
        Fault(res, 500, "internal error");
        return;
    }
  }

  const VORN::ModuleLoader& loader_;
  const ServeOptions& options_;
  const std::string& token_;
};

void LogAccess(const httplib::Request& req, const httplib::Response& res) {
  std::string took = "-";
  if (t_access.active) {
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t_access.start).count();
    char buf[32];
    snprintf(buf, sizeof buf, "%.1fms", ms);
    took = buf;
  }
  syslog(LOG_INFO, "access %s %s %s -> %d %s %s", ForLog(req.method).c_str(),
         ForLog(req.remote_addr).c_str(), t_access.call.c_str(), res.status,
         t_access.outcome.c_str(), took.c_str());
  t_access = AccessInfo();
}

}  // namespace

bool ParseListen(const std::string& text, std::string* host, int* port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  std::string h = text.substr(0, colon);
  if (h.front() == '[') {
    if (h.size() < 3 || h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string::npos) {
    return false;  // a bare IPv6 address needs brackets
  }
  std::string p = text.substr(colon + 1);
  if (p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
  int n = atoi(p.c_str());
  if (n > 65535) return false;
  *host = h;
  *port = n;
  return true;
}

int Serve(const VORN::ModuleLoader& loader, const ServeOptions& options) {
  std::string token;
  bool created = false;
  std::string error;
  if (!LoadOrCreateToken(options.token_file, &token, &created, &error)) {
    fprintf(stderr, "webapi-host: %s\n", error.c_str());
    return 2;
  }
  printf("token file: %s%s\n", options.token_file.c_str(), created ? " (created)" : "");
  fflush(stdout);
  struct stat st;
  if (stat(options.token_file.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    fprintf(stderr, "webapi-host: warning: token file %s can be read or written by others\n",
            options.token_file.c_str());
  }

  // Every thread started from here on inherits the blocked set; one thread
  // takes the signals with sigwait and stops the server.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  WebApiServer api(loader, options, token);
  ConnectionServer server;
  const size_t threads = options.threads;
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // A backstop only: every body on /webapi is screened and counted by the
  // handlers, and no other request's body is read.
  server.set_payload_max_length(options.max_body);
  // The library's default idle time between keep-alive requests. A short
  // one makes a busy client more likely to send into a connection that the
  // server is just closing; a stop is seen by idle connections within 50 ms
  // whatever this is.
  server.set_keep_alive_timeout(5);
  server.set_tcp_nodelay(true);  // answers are small; do not wait on Nagle
  // Requests are screened (credential, method, path, body framing and
  // length) from their head alone, before any of the body is read: by the
  // 100-continue handler, so that a refused client is not asked for the
  // body, and by the pre-routing handler, which httplib runs before it
  // reads a body. POST bodies are then read by the handler, counting.
  server.set_before_request([] { t_access = AccessInfo(); });
  server.set_expect_100_continue_handler(
      [&api](const httplib::Request& req, httplib::Response& res) {
        if (api.Screen(req, res)) return 100;
        // httplib writes this answer without the length of its body.
        res.set_header("Content-Length", std::to_string(res.body.size()));
        return res.status;
      });
  server.set_pre_routing_handler([&api](const httplib::Request& req, httplib::Response& res) {
    SetCommonHeaders(req, res);
    // The page and its files: public, no credential (they hold no data).
    const webapi_ui::Asset* asset = req.method == "GET" ? webapi_ui::FindAsset(req.path) : nullptr;
    if (asset != nullptr) {
      res.set_content(asset->body.data(), asset->body.size(), std::string(asset->content_type));
      if (DeclaresBody(req)) EndConnection(req, res);  // the body is never read
      return httplib::Server::HandlerResponse::Handled;
    }
    return api.Screen(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                : httplib::Server::HandlerResponse::Handled;
  });
  server.Post(kPath,
              [&api](const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& reader) { api.HandlePost(req, res, reader); });
  server.Get(kPath, [&api](const httplib::Request& req, httplib::Response& res) {
    api.HandleGet(req, res);
  });
  // Where a handler stopped is not known: its body may be half read.
  server.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr) {
        Fault(res, 500, "internal error");
        EndConnection(req, res);
      });
  // Statuses set by the HTTP library itself (414, 400 for a request it
  // cannot parse, 416) get the JSON fault body too. Such a request was
  // never screened, and whatever body it has is not read: its connection
  // ends.
  httplib::Server::HandlerWithResponse on_error = [](const httplib::Request& req,
                                                     httplib::Response& res) {
    if (!t_access.active) EndConnection(req, res);
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    Fault(res, res.status, DefaultMessage(res.status));
    return httplib::Server::HandlerResponse::Handled;
  };
  server.set_error_handler(on_error);
  server.set_logger(LogAccess);

  int port = options.port;
  if (port == 0) {
    port = server.bind_to_any_port(options.host);
    if (port < 0) port = 0;
  } else if (!server.bind_to_port(options.host, port)) {
    port = 0;
  }
  if (port == 0) {
    fprintf(stderr, "webapi-host: cannot listen on %s:%d\n", options.host.c_str(), options.port);
    return 2;
  }
  std::string shown =
      options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
  printf("listening on http://%s:%d%s\n", shown.c_str(), port, kPath);
  fflush(stdout);

  std::atomic<bool> listening_done{false};
  std::atomic<bool> signalled{false};
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    if (!listening_done.load()) {
      signalled.store(true);
      syslog(LOG_INFO, "stopping on signal %d", sig);
    }
    // stop() before listening has begun would be lost; repeat until the
    // listen loop has returned.
    while (!listening_done.load()) {
      server.stop();
      usleep(20 * 1000);
    }
  });
  bool ok = server.listen_after_bind();
  listening_done.store(true);
  if (!signalled.load()) pthread_kill(waiter.native_handle(), SIGTERM);  // wake the waiter
  waiter.join();
  if (!signalled.load() && !ok) {
    fprintf(stderr, "webapi-host: server failed\n");
    return 2;
  }
  syslog(LOG_INFO, "stopped");
  return 0;
}

}  // namespace webapi_host

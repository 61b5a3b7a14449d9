// The HTTP server: request decoding, authentication, dispatch, access log.
#include "host/http_server.h"

#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "host/api_call.h"
#include "host/json_text.h"
#include "host/token.h"

namespace webapi_host {

namespace {

constexpr char kPath[] = "/webapi";
constexpr size_t kMaxLoggedName = 80;

using Clock = std::chrono::steady_clock;

// What the access line of the request being served on this thread says.
// httplib serves a request on one thread from routing to logging.
struct AccessInfo {
  bool active = false;  // set when routing of this request began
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
    bool* seen = name == "api" ? &have_api
                 : name == "version" ? &have_version
                 : name == "method" ? &have_method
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

  // Checks the credential; on failure answers 401 and returns false.
  bool Authorized(const httplib::Request& req, httplib::Response& res) const {
    size_t count = req.get_header_value_count("Authorization");
    Credential c = count > 1 ? Credential::kMalformed
                             : CheckBearer(count == 1, req.get_header_value("Authorization"),
                                           token_);
    if (c == Credential::kValid) return true;
    res.set_header("WWW-Authenticate", "Bearer");
    Fault(res, 401,
          c == Credential::kMissing     ? "missing credential"
          : c == Credential::kMalformed ? "malformed credential"
                                        : "wrong credential");
    return false;
  }

  void HandlePost(const httplib::Request& req, httplib::Response& res) const {
    if (!Authorized(req, res)) return;
    ApiRequest call;
    std::string message;
    if (!DecodeBody(req.body, &call, &message)) {
      Fault(res, 400, message);
      return;
    }
    Answer(call, res);
  }

  void HandleGet(const httplib::Request& req, httplib::Response& res) const {
    if (!Authorized(req, res)) return;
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
  httplib::Server server;
  const size_t threads = options.threads;
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server.set_payload_max_length(options.max_body);
  server.set_keep_alive_timeout(2);
  server.set_tcp_nodelay(true);  // answers are small; do not wait on Nagle
  // A body over the limit is never stored: httplib checks Content-Length
  // first and discards such a body as it arrives. A client that asks first
  // (Expect: 100-continue) is refused before it sends the body at all.
  const size_t max_body = options.max_body;
  server.set_expect_100_continue_handler(
      [max_body](const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value<uint64_t>("Content-Length") > max_body) {
          Fault(res, 413, DefaultMessage(413));
          return 413;
        }
        return 100;
      });
  server.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    t_access = AccessInfo();
    t_access.active = true;
    t_access.start = Clock::now();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.Post(kPath, [&api](const httplib::Request& req, httplib::Response& res) {
    api.HandlePost(req, res);
  });
  server.Get(kPath, [&api](const httplib::Request& req, httplib::Response& res) {
    api.HandleGet(req, res);
  });
  auto not_allowed = [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Allow", "GET, POST");
    Fault(res, 405, "method not allowed");
  };
  server.Put(kPath, not_allowed);
  server.Delete(kPath, not_allowed);
  server.Patch(kPath, not_allowed);
  server.Options(kPath, not_allowed);
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        Fault(res, 500, "internal error");
      });
  // Statuses set by the HTTP library itself (413, 414, 400 for a request it
  // cannot parse, 404 for another path) get the JSON fault body too.
  httplib::Server::HandlerWithResponse on_error = [](const httplib::Request&,
                                                     httplib::Response& res) {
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
  std::string shown = options.host.find(':') != std::string::npos ? "[" + options.host + "]"
                                                                    : options.host;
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

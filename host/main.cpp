// webapi-host: loads web-API modules and answers their methods, once from
// the command line (`call`) or over HTTP (`serve`).
//
//   webapi-host [--module FILE]... call API VERSION METHOD [PARAMS]
//   webapi-host [--module FILE]... serve --token-file FILE [--listen HOST:PORT]
//               [--threads N] [--max-body BYTES] [--max-query BYTES]
//   webapi-host [--module FILE]... methods
//
// Without --module the host loads the module of its build (see
// default_module.h); each --module replaces that default, and several may be
// given. Options may stand before or after the subcommand; "--" ends them.
//
// `call` prints the answer envelope as one line on standard output and
// exits 0 when the call succeeded, 1 when the method answered an error
// code, 2 for a usage or host error (message on standard error).
//
// The system log is opened with LOG_PERROR, so the modules' log lines and
// the access lines also appear on standard error.
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "host/api_call.h"
#include "host/default_module.h"
#include "host/http_server.h"
#include "host/json_text.h"
#include "platform/webapi/module_loader.h"

namespace {

using webapi_host::CallResult;

constexpr int kExitOk = 0;
constexpr int kExitApiError = 1;
constexpr int kExitUsage = 2;

void PrintUsage(FILE* out) {
  fprintf(out,
          "usage:\n"
          "  webapi-host [--module FILE]... call API VERSION METHOD [PARAMS]\n"
          "  webapi-host [--module FILE]... serve --token-file FILE [--listen HOST:PORT]\n"
          "              [--threads N] [--max-body BYTES] [--max-query BYTES]\n"
          "  webapi-host [--module FILE]... methods\n"
          "\n"
          "PARAMS is a JSON object (default {}). --listen defaults to 127.0.0.1:5080;\n"
          "--threads to 8; --max-body to 1048576; --max-query to 4096.\n"
          "Default module: %s\n",
          webapi_host::DefaultModulePath().c_str());
}

int Usage(const std::string& message) {
  fprintf(stderr, "webapi-host: %s (see webapi-host --help)\n", message.c_str());
  return kExitUsage;
}

// A whole decimal number in [min, max].
bool ParseNumber(const std::string& text, long long min, long long max, long long* out) {
  if (text.empty() || text.size() > 19) return false;
  size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size() || text.find_first_not_of("0123456789", i) != std::string::npos) {
    return false;
  }
  long long n = strtoll(text.c_str(), nullptr, 10);
  if (n < min || n > max) return false;
  *out = n;
  return true;
}

struct Options {
  std::vector<std::string> modules;
  std::vector<std::string> positional;
  bool help = false;
  bool serve_option_given = false;
  webapi_host::ServeOptions serve;
};

// Parses the command line into *opts; returns an error message or "".
std::string ParseArgs(int argc, char** argv, Options* opts) {
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (options_done || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      opts->positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg == "--help") {
      opts->help = true;
      continue;
    }
    std::string name = arg;
    std::string value;
    size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else if (name == "--module" || name == "--listen" || name == "--token-file" ||
               name == "--threads" || name == "--max-body" || name == "--max-query") {
      if (i + 1 >= argc) return name + " needs a value";
      value = argv[++i];
    } else {
      return "unknown option " + name;
    }
    long long n = 0;
    if (name == "--module") {
      if (value.empty()) return "--module needs a file";
      opts->modules.push_back(value);
    } else if (name == "--listen") {
      if (!webapi_host::ParseListen(value, &opts->serve.host, &opts->serve.port)) {
        return "--listen wants HOST:PORT, not " + value;
      }
      opts->serve_option_given = true;
    } else if (name == "--token-file") {
      if (value.empty()) return "--token-file needs a file";
      opts->serve.token_file = value;
      opts->serve_option_given = true;
    } else if (name == "--threads") {
      if (!ParseNumber(value, 1, 256, &n)) return "--threads wants a number from 1 to 256";
      opts->serve.threads = static_cast<size_t>(n);
      opts->serve_option_given = true;
    } else if (name == "--max-body") {
      if (!ParseNumber(value, 1, 1LL << 30, &n)) return "--max-body wants a byte count";
      opts->serve.max_body = static_cast<size_t>(n);
      opts->serve_option_given = true;
    } else if (name == "--max-query") {
      if (!ParseNumber(value, 1, 1LL << 20, &n)) return "--max-query wants a byte count";
      opts->serve.max_query = static_cast<size_t>(n);
      opts->serve_option_given = true;
    } else {
      return "unknown option " + name;
    }
  }
  return "";
}

bool LoadModules(const Options& opts, VORN::ModuleLoader* loader) {
  std::vector<std::string> modules = opts.modules;
  if (modules.empty()) modules.push_back(webapi_host::DefaultModulePath());
  for (const std::string& path : modules) {
    std::string error;
    if (!loader->Load(path, &error)) {
      fprintf(stderr, "webapi-host: %s\n", error.c_str());
      return false;
    }
  }
  return true;
}

int RunCall(const VORN::ModuleLoader& loader, const std::vector<std::string>& args) {
  if (args.size() < 4 || args.size() > 5) return Usage("call wants API VERSION METHOD [PARAMS]");
  long long version = 0;
  if (!ParseNumber(args[2], -2147483648LL, 2147483647LL, &version)) {
    return Usage("VERSION must be an integer, not " + args[2]);
  }
  Json::Value params(Json::objectValue);
  if (args.size() == 5) {
    webapi_host::JsonParse parsed = webapi_host::ParseJson(args[4], &params);
    if (parsed == webapi_host::JsonParse::kTooDeep) {
      fprintf(stderr, "webapi-host: PARAMS is nested too deeply\n");
      return kExitUsage;
    }
    if (parsed != webapi_host::JsonParse::kOk || !params.isObject()) {
      fprintf(stderr, "webapi-host: PARAMS is not a JSON object\n");
      return kExitUsage;
    }
  }
  CallResult result =
      webapi_host::CallMethod(loader, args[1], static_cast<int>(version), args[3], params);
  switch (result.kind) {
    case CallResult::kAnswered:
      if (result.outcomes > 1) {
        syslog(LOG_WARNING, "%s v%lld %s answered %d times; the last answer was printed",
               args[1].c_str(), version, args[3].c_str(), result.outcomes);
      }
      printf("%s\n", webapi_host::EnvelopeText(result).c_str());
      fflush(stdout);
      return result.success ? kExitOk : kExitApiError;
    case CallResult::kNotFound:
      fprintf(stderr, "webapi-host: %s: %s v%lld %s\n", result.message.c_str(), args[1].c_str(),
              version, args[3].c_str());
      return kExitUsage;
    case CallResult::kNoAnswer:
    case CallResult::kHandlerFailed:
      fprintf(stderr, "webapi-host: %s\n", result.message.c_str());
      return kExitUsage;
  }
  return kExitUsage;
}

int RunMethods(const VORN::ModuleLoader& loader) {
  for (const VORN::ModuleLoader::Method& m : loader.Methods()) {
    printf("%s %d %s\t%s\n", m.api.c_str(), m.version, m.method.c_str(), m.module.c_str());
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  std::string error = ParseArgs(argc, argv, &opts);
  if (!error.empty()) return Usage(error);
  if (opts.help) {
    PrintUsage(stdout);
    return kExitOk;
  }
  if (opts.positional.empty()) return Usage("no subcommand given");
  const std::string& command = opts.positional[0];
  if (command != "call" && command != "serve" && command != "methods") {
    return Usage("unknown subcommand " + command);
  }
  if (command != "serve" && opts.serve_option_given) {
    return Usage("--listen, --token-file, --threads, --max-body and --max-query are for serve");
  }
  if (command == "serve") {
    if (opts.positional.size() != 1) return Usage("serve takes no arguments");
    if (opts.serve.token_file.empty()) return Usage("serve needs --token-file FILE");
  }
  if (command == "methods" && opts.positional.size() != 1) {
    return Usage("methods takes no arguments");
  }

  openlog("webapi-host", LOG_PID | LOG_PERROR, LOG_USER);
  int rc = kExitUsage;
  {
    VORN::ModuleLoader loader;
    if (LoadModules(opts, &loader)) {
      if (command == "call") {
        rc = RunCall(loader, opts.positional);
      } else if (command == "serve") {
        rc = webapi_host::Serve(loader, opts.serve);
      } else {
        rc = RunMethods(loader);
      }
    }
  }
  closelog();
  return rc;
}

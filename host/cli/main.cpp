// webapi-host: loads web-API modules and answers their methods, once from
// the command line (`call`) or over HTTP (`serve`).
//
//   webapi-host [--module FILE]... [--lock-wait SECONDS] call API VERSION METHOD [PARAMS]
//   webapi-host [--module FILE]... [--lock-wait SECONDS] serve --token-file FILE [--read-token-file
//   FILE]
//               [--listen HOST:PORT] [--threads N] [--max-body BYTES] [--max-query BYTES]
//               [--max-connections N] [--max-queue N] [--answer-memory MIB]
//               [--tls-cert FILE --tls-key FILE] [--insecure-http]
//   webapi-host [--module FILE]... methods
//   webapi-host [SUBCOMMAND] --help | -h      webapi-host --version
//
// Every option is defined once, in kOptions: its name, value, help line and
// how it is stored; parsing and help are made from that table, and a
// number option's default and range from server_limits.h. Without
// --module the host loads the module of its build (see default_module.h);
// each --module replaces that default, and several may be given; any other
// option given twice is refused. Options may stand before or after the
// subcommand, take their value as the next word or after "=", and "--"
// ends them. Words that a command does not take are refused, for --help
// and --version too.
//
// --lock-wait bounds how long a module's writer waits for a system
// semaphore of the core utility library (VLIBCSemTimedLock): the registry's
// writers then fail with 704 instead of hanging on a lock never released.
//
// `call` prints the answer envelope as one line on standard output and
// exits 0 when the call succeeded, 1 when the method answered an error
// code, 2 for a usage or host error (message on standard error). Help goes
// to standard output (exit 0); a usage error is one line on standard
// error (exit 2).
//
// The system log is opened with LOG_PERROR, so the modules' log lines also
// appear on standard error, unless that is the journal (see log_sink.h for
// that and for how serve keeps them from blocking).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "host/api/api_call.h"
#include "host/cli/default_module.h"
#include "host/cli/exit_codes.h"
#include "host/cli/http_server.h"
#include "host/cli/version.h"
#include "host/core/json_text.h"
#include "host/core/number_text.h"
#include "host/core/server_limits.h"
#include "host/ops/log_sink.h"
#include "platform/vlibc.h"
#include "platform/webapi/module_loader.h"

namespace {

using webapi_host::CallResult;

using webapi_host::kExitApiError;
using webapi_host::kExitFailure;
using webapi_host::kExitOk;

int Usage(const std::string& message) {
  fprintf(stderr, "webapi-host: %s (see webapi-host --help)\n", message.c_str());
  return kExitFailure;
}

// Sets *error to `message`, for returning false.
bool Fail(std::string message, std::string* error) {
  *error = std::move(message);
  return false;
}

struct Options {
  std::vector<std::string> modules;
  std::vector<std::string> given;  // the single-valued options met so far
  std::vector<std::string> positional;
  bool help = false;
  bool version = false;
  bool serve_option_given = false;
  webapi_host::ServeOptions serve;
};

// One command-line option. `value` names its value in help (nullptr for a
// flag); `set` stores it, or returns false with the error. A number
// option has a `count` instead of `set`: its range and default, the limit
// it sets, and what its value is called in its error. A file option has a
// `file` instead: the member that takes its (non-empty) value.
struct Count {
  const webapi_host::LimitRange* range;
  size_t webapi_host::ServerLimits::*limit;
  const char* what;  // "a number", "a byte count"
};

struct Option {
  const char* name;
  const char* alias;  // a short form, or nullptr
  const char* value;
  bool serve_only;
  const char* help;
  bool (*set)(const std::string& value, Options* opts, std::string* error);
  Count count = {};
  bool repeatable = false;
  std::string webapi_host::ServeOptions::*file = nullptr;
};

// "from MIN to MAX", as help and errors say it.
std::string RangeText(const webapi_host::LimitRange& range) {
  return "from " + std::to_string(range.min) + " to " + std::to_string(range.max);
}

bool SetCount(const Option& option, const std::string& value, Options* opts, std::string* error) {
  const webapi_host::LimitRange& range = *option.count.range;
  long long n = 0;
  if (!webapi_host::ParseDecimal(value, range.min, range.max, &n)) {
    return Fail(std::string(option.name) + " wants " + option.count.what + " " + RangeText(range),
                error);
  }
  opts->serve.limits.*option.count.limit = static_cast<size_t>(n);
  return true;
}

bool SetFile(const Option& option, const std::string& value, Options* opts, std::string* error) {
  if (value.empty()) return Fail(std::string(option.name) + " needs a file", error);
  opts->serve.*option.file = value;
  return true;
}

// The help text of a --listen value that has an IPv6 address without
// brackets: the same written with them. "::1:5080" reads as [::1]:5080;
// "::1", with no port to split off, as [::1]:PORT.
std::string ListenError(const std::string& text) {
  std::string error = "--listen wants HOST:PORT, not " + text;
  const size_t colon = text.rfind(':');
  if (text.empty() || text[0] == '[' || colon == std::string::npos || text.find(':') == colon) {
    return error;
  }
  in6_addr addr;
  const std::string host = text.substr(0, colon);
  if (inet_pton(AF_INET6, host.c_str(), &addr) == 1) {
    error += " (an IPv6 address goes in brackets: [" + host + "]" + text.substr(colon) + ")";
  } else if (inet_pton(AF_INET6, text.c_str(), &addr) == 1) {
    error += " (an IPv6 address goes in brackets: [" + text + "]:PORT)";
  }
  return error;
}

const Option kOptions[] = {
    {"--module",
     nullptr,
     "FILE",
     false,
     "load this module instead of the default (repeatable)",
     [](const std::string& v, Options* o, std::string* error) {
       if (v.empty()) return Fail("--module needs a file", error);
       o->modules.push_back(v);
       return true;
     },
     {},
     true},
    {"--lock-wait",
     nullptr,
     "SECONDS",
     false,
     "seconds a writer waits for the registry's semaphore, then fails (704)",
     nullptr,
     {&webapi_host::kLockWaitRange, &webapi_host::ServerLimits::lock_wait_s,
      "a number of seconds"}},
    {"--token-file",
     nullptr,
     "FILE",
     true,
     "bearer token file (created with a fresh token when missing)",
     nullptr,
     {},
     false,
     &webapi_host::ServeOptions::token_file},
    {"--read-token-file",
     nullptr,
     "FILE",
     true,
     "read-only token file: list, get, /metrics and /access, never delete (created when "
     "missing)",
     nullptr,
     {},
     false,
     &webapi_host::ServeOptions::read_token_file},
    {"--listen", nullptr, "HOST:PORT", true, "address to listen on, [ADDR]:PORT for IPv6",
     [](const std::string& v, Options* o, std::string* error) {
       if (!webapi_host::ParseListen(v, &o->serve.host, &o->serve.port))
         return Fail(ListenError(v), error);
       return true;
     }},
    {"--threads",
     nullptr,
     "N",
     true,
     "handlers running at once",
     nullptr,
     {&webapi_host::kHandlersRange, &webapi_host::ServerLimits::handlers, "a number"}},
    {"--max-body",
     nullptr,
     "BYTES",
     true,
     "largest request body, decoded",
     nullptr,
     {&webapi_host::kMaxBodyRange, &webapi_host::ServerLimits::max_body, "a byte count"}},
    {"--max-query",
     nullptr,
     "BYTES",
     true,
     "largest query string",
     nullptr,
     {&webapi_host::kMaxQueryRange, &webapi_host::ServerLimits::max_query, "a byte count"}},
    {"--max-connections",
     nullptr,
     "N",
     true,
     "most connections open at once",
     nullptr,
     {&webapi_host::kMaxConnectionsRange, &webapi_host::ServerLimits::max_connections, "a number"}},
    {"--max-queue",
     nullptr,
     "N",
     true,
     "most requests waiting for a handler (beyond it 503)",
     nullptr,
     {&webapi_host::kMaxQueueRange, &webapi_host::ServerLimits::max_queue, "a number"}},
    {"--answer-memory",
     nullptr,
     "MIB",
     true,
     "MiB of answers being made and sent at once; more calls wait in the queue (0: no limit)",
     nullptr,
     {&webapi_host::kAnswerMemoryRange, &webapi_host::ServerLimits::answer_memory_mib,
      "a number of MiB"}},
    {"--tls-cert",
     nullptr,
     "FILE",
     true,
     "serve HTTPS with this certificate chain (PEM)",
     nullptr,
     {},
     false,
     &webapi_host::ServeOptions::tls_cert},
    {"--tls-key",
     nullptr,
     "FILE",
     true,
     "the private key of --tls-cert (PEM)",
     nullptr,
     {},
     false,
     &webapi_host::ServeOptions::tls_key},
    {"--insecure-http", nullptr, nullptr, true,
     "allow plain HTTP on an address that is not loopback",
     [](const std::string&, Options* o, std::string*) {
       o->serve.insecure_http = true;
       return true;
     }},
    {"--help", "-h", nullptr, false, "show this help",
     [](const std::string&, Options* o, std::string*) {
       o->help = true;
       return true;
     }},
    {"--version", nullptr, nullptr, false, "show the version",
     [](const std::string&, Options* o, std::string*) {
       o->version = true;
       return true;
     }},
};

const Option* FindOption(const std::string& name) {
  for (const Option& option : kOptions) {
    if (name == option.name || (option.alias != nullptr && name == option.alias)) return &option;
  }
  return nullptr;
}

// The options of one scope, one per line, for help.
void PrintOptions(FILE* out, bool serve_only) {
  for (const Option& option : kOptions) {
    if (option.serve_only != serve_only) continue;
    std::string left = option.name;
    if (option.alias != nullptr) left = std::string(option.alias) + ", " + left;
    if (option.value != nullptr) left += std::string(" ") + option.value;
    std::string help = option.help;
    if (option.count.range != nullptr) {
      help += ", " + RangeText(*option.count.range) + " (default " +
              std::to_string(option.count.range->preset) + ")";
    } else if (std::string(option.name) == "--listen") {
      const webapi_host::ServeOptions preset;
      help += " (default " + preset.host + ":" + std::to_string(preset.port) + ")";
    }
    fprintf(out, "  %-26s %s\n", left.c_str(), help.c_str());
  }
}

const char kCallUsage[] =
    "webapi-host [--module FILE]... [--lock-wait SECONDS] call API VERSION METHOD [PARAMS]";
const char kServeUsage[] =
    "webapi-host [--module FILE]... [--lock-wait SECONDS] serve --token-file FILE\n"
    "              [--read-token-file FILE]\n"
    "              [--listen HOST:PORT] [--threads N] [--max-body BYTES] [--max-query BYTES]\n"
    "              [--max-connections N] [--max-queue N] [--answer-memory MIB]\n"
    "              [--tls-cert FILE --tls-key FILE] [--insecure-http]";
const char kMethodsUsage[] = "webapi-host [--module FILE]... methods";

// How option values are written, with an option that `command` takes.
std::string ValueForms(const std::string& command) {
  const bool serve_options = command != "call" && command != "methods";
  return std::string("An option's value follows it as the next word or after '=' (") +
         (serve_options ? "--threads=4" : "--module=FILE") + ");\n'--' ends the options.\n";
}

void PrintHelp(const std::string& command) {
  if (command == "call") {
    printf(
        "usage: %s\n\n"
        "Makes one call and prints its answer as one line of JSON. PARAMS is a JSON\n"
        "object (default {}). Exit status: 0 success, 1 the method answered an error\n"
        "code, 2 a usage or host error.\n\noptions:\n",
        kCallUsage);
    PrintOptions(stdout, false);
  } else if (command == "serve") {
    printf(
        "usage: %s\n\n"
        "Serves the loaded modules' APIs over HTTP (HTTPS with --tls-cert and\n"
        "--tls-key) at /webapi, and the administrator's page at /. Stops cleanly on\n"
        "SIGINT or SIGTERM (exit 0); exit 2 when it cannot start.\n\n"
        "serve options:\n",
        kServeUsage);
    PrintOptions(stdout, true);
    printf("\noptions:\n");
    PrintOptions(stdout, false);
  } else if (command == "methods") {
    printf("usage: %s\n\nLists the loaded method table.\n\noptions:\n", kMethodsUsage);
    PrintOptions(stdout, false);
  } else {
    printf(
        "usage:\n  %s\n  %s\n  %s\n  webapi-host [SUBCOMMAND] --help\n"
        "  webapi-host --version\n\noptions:\n",
        kCallUsage, kServeUsage, kMethodsUsage);
    PrintOptions(stdout, false);
    printf("\nserve options:\n");
    PrintOptions(stdout, true);
  }
  printf("\n%s\nDefault module: %s\n", ValueForms(command).c_str(),
         webapi_host::DefaultModulePath().c_str());
}

// Parses the command line into *opts; false with the error.
bool ParseArgs(int argc, char** argv, Options* opts, std::string* error) {
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      opts->positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    std::string name = arg;
    std::string value;
    size_t eq = arg.find('=');
    bool has_value = eq != std::string::npos;
    if (has_value) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    const Option* option = FindOption(name);
    if (option == nullptr) return Fail("unknown option " + name, error);
    if (option->value == nullptr && has_value) return Fail(name + " takes no value", error);
    if (option->value != nullptr && !has_value) {
      if (i + 1 >= argc) return Fail(name + " needs a value", error);
      value = argv[++i];
    }
    if (option->value != nullptr && !option->repeatable) {
      for (const std::string& given : opts->given) {
        if (given == option->name) return Fail(name + " given twice", error);
      }
      opts->given.push_back(option->name);
    }
    const bool set = option->count.range != nullptr ? SetCount(*option, value, opts, error)
                     : option->file != nullptr      ? SetFile(*option, value, opts, error)
                                                    : option->set(value, opts, error);
    if (!set) return false;
    if (option->serve_only) opts->serve_option_given = true;
  }
  return true;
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
  if (!webapi_host::ParseDecimal(args[2], -2147483648LL, 2147483647LL, &version)) {
    return Usage("VERSION must be an integer, not " + args[2]);
  }
  Json::Value params(Json::objectValue);
  if (args.size() == 5) {
    webapi_host::JsonParse parsed = webapi_host::ParseJson(args[4], &params);
    if (parsed == webapi_host::JsonParse::kTooDeep) {
      fprintf(stderr, "webapi-host: PARAMS is nested too deeply\n");
      return kExitFailure;
    }
    if (parsed != webapi_host::JsonParse::kOk || !params.isObject()) {
      fprintf(stderr, "webapi-host: PARAMS is not a JSON object\n");
      return kExitFailure;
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
      return kExitFailure;
    case CallResult::kNoAnswer:
    case CallResult::kHandlerFailed:
      fprintf(stderr, "webapi-host: %s\n", result.message.c_str());
      return kExitFailure;
  }
  return kExitFailure;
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
  std::string error;
  if (!ParseArgs(argc, argv, &opts, &error)) return Usage(error);
  if (opts.help) {
    // --help alone, or with the subcommand whose help it asks for.
    if (opts.positional.size() > 1) return Usage("--help takes at most a subcommand");
    const std::string command = opts.positional.empty() ? "" : opts.positional[0];
    if (!command.empty() && command != "call" && command != "serve" && command != "methods") {
      return Usage("unknown subcommand " + command);
    }
    PrintHelp(command);
    return kExitOk;
  }
  if (opts.version) {
    if (!opts.positional.empty()) return Usage("--version takes no arguments");
    printf("webapi-host %s\n", WEBAPI_HOST_VERSION);
    return kExitOk;
  }
  if (opts.positional.empty()) return Usage("no subcommand given");
  const std::string& command = opts.positional[0];
  if (command != "call" && command != "serve" && command != "methods") {
    return Usage("unknown subcommand " + command);
  }
  if (command != "serve" && opts.serve_option_given) {
    return Usage("the serve options are for serve only");
  }
  if (command == "serve") {
    if (opts.positional.size() != 1) return Usage("serve takes no arguments");
    if (opts.serve.token_file.empty()) return Usage("serve needs --token-file FILE");
    if (opts.serve.tls_cert.empty() != opts.serve.tls_key.empty()) {
      return Usage("--tls-cert and --tls-key go together");
    }
  }
  if (command == "methods" && opts.positional.size() != 1) {
    return Usage("methods takes no arguments");
  }

  VLIBCSemSetLockBound(static_cast<long>(opts.serve.limits.lock_wait_s) * 1000);
  openlog("webapi-host", webapi_host::SystemLogOptions(), LOG_USER);
  int rc = kExitFailure;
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

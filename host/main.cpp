// webapi-host: loads web-API modules and answers their methods, once from
// the command line (`call`) or over HTTP (`serve`).
//
//   webapi-host [--module FILE]... call API VERSION METHOD [PARAMS]
//   webapi-host [--module FILE]... serve --token-file FILE [--listen HOST:PORT]
//               [--threads N] [--max-body BYTES] [--max-query BYTES]
//               [--max-connections N] [--max-queue N] [--answer-memory MIB]
//               [--tls-cert FILE --tls-key FILE] [--insecure-http]
//   webapi-host [--module FILE]... methods
//   webapi-host [SUBCOMMAND] --help | -h      webapi-host --version
//
// Every option is defined once, in kOptions: its name, value, help line and
// how it is stored; parsing and help are made from that table. Without
// --module the host loads the module of its build (see default_module.h);
// each --module replaces that default, and several may be given. Options
// may stand before or after the subcommand; "--" ends them.
//
// `call` prints the answer envelope as one line on standard output and
// exits 0 when the call succeeded, 1 when the method answered an error
// code, 2 for a usage or host error (message on standard error). Help goes
// to standard output (exit 0); a usage error is one line on standard
// error (exit 2).
//
// The system log is opened with LOG_PERROR, so the modules' log lines also
// appear on standard error (see log_sink.h for how serve keeps them from
// blocking).
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "host/api_call.h"
#include "host/default_module.h"
#include "host/http_server.h"
#include "host/json_text.h"
#include "host/version.h"
#include "platform/webapi/module_loader.h"

namespace {

using webapi_host::CallResult;

// The command line becomes one Options value, which is checked as a whole before a module is
// loaded and one subcommand runs. ParseArgs fills it through the setters in kOptions, which hand
// back an error text instead of exiting, and main turns such a text into a usage error. Help and
// version are answered without loading a module. Each subcommand returns the exit status, which
// main passes on once the loader is destroyed and the system log is closed.
constexpr int kExitOk = 0;
constexpr int kExitApiError = 1;
constexpr int kExitUsage = 2;

// Returns the exit status, so a caller can report and leave with one return statement.
int Usage(const std::string& message) {
  fprintf(stderr, "webapi-host: %s (see webapi-host --help)\n", message.c_str());
  return kExitUsage;
}

// A whole decimal number in [min, max].
bool ParseNumber(const std::string& text, long long min, long long max, long long* out) {
  // Nineteen characters can still exceed a long long: for nineteen nines strtoll returns its
  // largest value, which the range check then refuses for the bounds used in this program.
  if (text.empty() || text.size() > 19) return false;
  size_t i = text[0] == '-' ? 1 : 0;
  // The first test catches a lone "-". The second refuses what strtoll would let pass, such as
  // "+5", " 5" or "5x".
  if (i == text.size() || text.find_first_not_of("0123456789", i) != std::string::npos) {
    return false;
  }
  long long n = strtoll(text.c_str(), nullptr, 10);
  // *out is written only on success, so a refused number leaves the caller's value as it was.
  if (n < min || n > max) return false;
  *out = n;
  return true;
}

struct Options {
  std::vector<std::string> modules;
  std::vector<std::string> positional;
  bool help = false;
  bool version = false;
  // Remembers that a serve option was seen, because the subcommand may come after it and is not
  // known while parsing.
  bool serve_option_given = false;
  webapi_host::ServeOptions serve;
};

// One command-line option. `value` names its value in help (nullptr for a
// flag); `set` stores it and returns an error message or "".
struct Option {
  const char* name;
  const char* alias;  // a short form, or nullptr
  const char* value;
  // Decides the option's section in the help, and whether its use with another subcommand is an
  // error.
  bool serve_only;
  const char* help;
  // A plain function pointer, so the lambdas in the table cannot capture; whatever they store must
  // go through *opts.
  std::string (*set)(const std::string& value, Options* opts);
};

std::string SetCount(const std::string& value, long long min, long long max, const char* what,
                     size_t* out) {
  long long n = 0;
  // The fixed text in `what` is the whole error message. Callers keep min at 0 or above, since the
  // result is cast to an unsigned type.
  if (!ParseNumber(value, min, max, &n)) return what;
  *out = static_cast<size_t>(n);
  return "";
}

// Help lists the options in this order. When an option is repeated, --module adds to its list and
// the other valued ones overwrite, so the last one wins.
const Option kOptions[] = {
    {"--module", nullptr, "FILE", false, "load this module instead of the default (repeatable)",
     [](const std::string& v, Options* o) -> std::string {
       if (v.empty()) return "--module needs a file";
       o->modules.push_back(v);
       return "";
     }},
    {"--token-file", nullptr, "FILE", true,
     "bearer token file (created with a fresh token when missing)",
     [](const std::string& v, Options* o) -> std::string {
       if (v.empty()) return "--token-file needs a file";
       o->serve.token_file = v;
       return "";
     }},
    {"--listen", nullptr, "HOST:PORT", true, "address to listen on (default 127.0.0.1:5080)",
     [](const std::string& v, Options* o) -> std::string {
       if (!webapi_host::ParseListen(v, &o->serve.host, &o->serve.port)) {
         return "--listen wants HOST:PORT, not " + v;
       }
       return "";
     }},
    {"--threads", nullptr, "N", true, "handlers running at once (default 8)",
     [](const std::string& v, Options* o) {
       return SetCount(v, 1, 256, "--threads wants a number from 1 to 256", &o->serve.threads);
     }},
    {"--max-body", nullptr, "BYTES", true, "largest request body, decoded (default 1048576)",
     [](const std::string& v, Options* o) {
       // The upper bound is 1073741824 bytes, or 1 GiB.
       return SetCount(v, 1, 1LL << 30, "--max-body wants a byte count", &o->serve.max_body);
     }},
    {"--max-query", nullptr, "BYTES", true, "largest query string (default 4096)",
     [](const std::string& v, Options* o) {
       return SetCount(v, 1, 1LL << 20, "--max-query wants a byte count", &o->serve.max_query);
     }},
    {"--max-connections", nullptr, "N", true, "most connections open at once (default 1024)",
     [](const std::string& v, Options* o) {
       return SetCount(v, 1, 1 << 20, "--max-connections wants a number from 1 to 1048576",
                       &o->serve.max_connections);
     }},
    {"--max-queue", nullptr, "N", true,
     "most requests waiting for a handler; beyond it 503 (default 64)",
     [](const std::string& v, Options* o) {
       // Unlike the other request and connection limits, this one may be 0.
       return SetCount(v, 0, 1 << 20, "--max-queue wants a number from 0 to 1048576",
                       &o->serve.max_queue);
     }},
    {"--answer-memory", nullptr, "MIB", true,
     "memory for answers being made and sent; more calls wait (0: no limit; default 128)",
     [](const std::string& v, Options* o) {
       size_t mib = 0;
       std::string error =
           SetCount(v, 0, 1 << 20, "--answer-memory wants MiB from 0 to 1048576", &mib);
       // Stored in bytes: 128 becomes 134217728, and the largest value, 1048576, becomes 2 to the
       // 40th, which needs a 64-bit size_t. After an error mib is still 0, and ParseArgs stops
       // there.
       o->serve.answer_memory = mib << 20;
       return error;
     }},
    {"--tls-cert", nullptr, "FILE", true, "serve HTTPS with this certificate chain (PEM)",
     [](const std::string& v, Options* o) -> std::string {
       if (v.empty()) return "--tls-cert needs a file";
       o->serve.tls_cert = v;
       return "";
     }},
    {"--tls-key", nullptr, "FILE", true, "the private key of --tls-cert (PEM)",
     [](const std::string& v, Options* o) -> std::string {
       if (v.empty()) return "--tls-key needs a file";
       o->serve.tls_key = v;
       return "";
     }},
    {"--insecure-http", nullptr, nullptr, true,
     "allow plain HTTP on an address that is not loopback",
     [](const std::string&, Options* o) -> std::string {
       o->serve.insecure_http = true;
       return "";
     }},
    {"--help", "-h", nullptr, false, "show this help",
     [](const std::string&, Options* o) -> std::string {
       o->help = true;
       return "";
     }},
    {"--version", nullptr, nullptr, false, "show the version",
     [](const std::string&, Options* o) -> std::string {
       o->version = true;
       return "";
     }},
};

const Option* FindOption(const std::string& name) {
  for (const Option& option : kOptions) {
    // Names must match exactly; a shortened form such as --thread is unknown.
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
    // Pads the left column to 26 characters. A longer name is not cut but pushes its help text to
    // the right.
    fprintf(out, "  %-26s %s\n", left.c_str(), option.help);
  }
}

const char kCallUsage[] = "webapi-host [--module FILE]... call API VERSION METHOD [PARAMS]";
// The usage texts are written by hand and are not made from kOptions, so a new serve option has to
// be added here too.
const char kServeUsage[] =
    "webapi-host [--module FILE]... serve --token-file FILE [--listen HOST:PORT]\n"
    "              [--threads N] [--max-body BYTES] [--max-query BYTES]\n"
    "              [--max-connections N] [--max-queue N] [--answer-memory MIB]\n"
    "              [--tls-cert FILE --tls-key FILE] [--insecure-http]";
const char kMethodsUsage[] = "webapi-host [--module FILE]... methods";

// A name that is no subcommand gets the general help, as does an empty one.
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
  printf("\nDefault module: %s\n", webapi_host::DefaultModulePath().c_str());
}

// Parses the command line into *opts; returns an error message or "".
std::string ParseArgs(int argc, char** argv, Options* opts) {
  // Set by "--"; from then on each argument is positional, even one that starts with a dash.
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // The size test makes an empty argument and a lone "-" positional. A negative VERSION looks
    // like an option, so it has to follow "--", as in: call -- API -1 METHOD.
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
    // Splits at the first "=", so --token-file=a=b gives the value "a=b". An empty value, as in
    // --module=, counts as given and is left to the setter to judge.
    size_t eq = arg.find('=');
    bool has_value = eq != std::string::npos;
    if (has_value) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    const Option* option = FindOption(name);
    if (option == nullptr) return "unknown option " + name;
    if (option->value == nullptr && has_value) return name + " takes no value";
    if (option->value != nullptr && !has_value) {
      if (i + 1 >= argc) return name + " needs a value";
      // The next argument is taken whatever it looks like: in "--token-file --threads", the file
      // is named "--threads".
      value = argv[++i];
    }
    std::string error = option->set(value, opts);
    // The first error ends parsing, so a --help further on is not seen.
    if (!error.empty()) return error;
    if (option->serve_only) opts->serve_option_given = true;
  }
  return "";
}

bool LoadModules(const Options& opts, VORN::ModuleLoader* loader) {
  std::vector<std::string> modules = opts.modules;
  // The default is used only when no --module was given; it is not loaded beside the named ones.
  if (modules.empty()) modules.push_back(webapi_host::DefaultModulePath());
  for (const std::string& path : modules) {
    std::string error;
    // Modules load in command-line order and the first failure stops the run, although earlier
    // ones may have loaded by then.
    if (!loader->Load(path, &error)) {
      fprintf(stderr, "webapi-host: %s\n", error.c_str());
      return false;
    }
  }
  return true;
}

int RunCall(const VORN::ModuleLoader& loader, const std::vector<std::string>& args) {
  // args[0] is the word "call" itself, so three operands make four entries and PARAMS is the
  // fifth.
  if (args.size() < 4 || args.size() > 5) return Usage("call wants API VERSION METHOD [PARAMS]");
  long long version = 0;
  // The bounds are those of a 32-bit int, so the cast in the call below loses nothing: 2147483647
  // passes and 2147483648 is a usage error.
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
    // Valid JSON is not enough: "[1]" parses but is refused, since a method's parameters are
    // looked up by name.
    if (parsed != webapi_host::JsonParse::kOk || !params.isObject()) {
      fprintf(stderr, "webapi-host: PARAMS is not a JSON object\n");
      return kExitUsage;
    }
  }
  CallResult result =
      webapi_host::CallMethod(loader, args[1], static_cast<int>(version), args[3], params);
  switch (result.kind) {
    case CallResult::kAnswered:
      // Standard output must stay one line for whoever reads it, so extra answers are reported
      // through the system log instead.
      if (result.outcomes > 1) {
        syslog(LOG_WARNING, "%s v%lld %s answered %d times; the last answer was printed",
               args[1].c_str(), version, args[3].c_str(), result.outcomes);
      }
      printf("%s\n", webapi_host::EnvelopeText(result).c_str());
      fflush(stdout);
      // Status 1 is kept for an error the method itself answered; the cases below, where no usable
      // answer came, give 2.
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
  // Each case above returns, so this is reached only by a kind the switch does not name.
  return kExitUsage;
}

int RunMethods(const VORN::ModuleLoader& loader) {
  for (const VORN::ModuleLoader::Method& m : loader.Methods()) {
    // A tab sets the module apart, so it can be split off even when its path contains spaces.
    printf("%s %d %s\t%s\n", m.api.c_str(), m.version, m.method.c_str(), m.module.c_str());
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  std::string error = ParseArgs(argc, argv, &opts);
  // Comes before help and version, so a bad option is reported even when --help stood before it.
  if (!error.empty()) return Usage(error);
  if (opts.help) {
    // Takes the first positional argument whether or not it is a known subcommand, so "call
    // --help" and "--help call" print the same.
    PrintHelp(opts.positional.empty() ? "" : opts.positional[0]);
    return kExitOk;
  }
  if (opts.version) {
    printf("webapi-host %s\n", WEBAPI_HOST_VERSION);
    return kExitOk;
  }
  if (opts.positional.empty()) return Usage("no subcommand given");
  const std::string& command = opts.positional[0];
  if (command != "call" && command != "serve" && command != "methods") {
    return Usage("unknown subcommand " + command);
  }
  // Tested on the whole line, so it makes no difference whether the option stood before or after
  // the subcommand.
  if (command != "serve" && opts.serve_option_given) {
    return Usage("the serve options are for serve only");
  }
  if (command == "serve") {
    if (opts.positional.size() != 1) return Usage("serve takes no arguments");
    if (opts.serve.token_file.empty()) return Usage("serve needs --token-file FILE");
    // The two differ exactly when one file is given without the other; both or neither pass.
    if (opts.serve.tls_cert.empty() != opts.serve.tls_key.empty()) {
      return Usage("--tls-cert and --tls-key go together");
    }
  }
  if (command == "methods" && opts.positional.size() != 1) {
    return Usage("methods takes no arguments");
  }

  // openlog may keep the pointer to the name instead of copying it, so the name has to outlive the
  // log; a string literal does.
  openlog("webapi-host", LOG_PID | LOG_PERROR, LOG_USER);
  // The value that stands when a module fails to load, for which LoadModules has already printed
  // the message.
  int rc = kExitUsage;
  {
    // The inner block destroys the loader before closelog, so a line logged while it is torn down
    // still goes out under the name and options set above.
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

// webapi-host: loads web-API modules and answers their methods, once from
// the command line (`call`) or over HTTP (`serve`), or lists them
// (`methods`); split, `registry` loads them and answers `serve
// --registry-socket` over a unix socket. Its synopses and options, and how they are parsed, are in
// options.h.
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
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "host/api/api_call.h"
#include "host/cli/default_module.h"
#include "host/cli/exit_codes.h"
#include "host/cli/http_server.h"
#include "host/cli/options.h"
#include "host/cli/registry_command.h"
#include "host/cli/version.h"
#include "host/core/json_text.h"
#include "host/core/number_text.h"
#include "host/ops/log_sink.h"
#include "platform/vlibc.h"
#include "platform/webapi/module_loader.h"

namespace {

using webapi_host::CallResult;
using webapi_host::CommandLine;

using webapi_host::kExitApiError;
using webapi_host::kExitFailure;
using webapi_host::kExitOk;

int Usage(const std::string& message) {
  fprintf(stderr, "webapi-host: %s (see webapi-host --help)\n", message.c_str());
  return kExitFailure;
}

bool LoadModules(const CommandLine& line, VORN::ModuleLoader* loader) {
  std::vector<std::string> modules = line.modules;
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
    case CallResult::kRefused:  // (not of a local call)
    case CallResult::kUnavailable:
    case CallResult::kBroken:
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

// --help alone, or with the subcommand whose help it asks for.
int RunHelp(const CommandLine& line) {
  if (line.positional.size() > 1) return Usage("--help takes at most a subcommand");
  const std::string command = line.positional.empty() ? "" : line.positional[0];
  if (!command.empty() && !webapi_host::IsSubcommand(command)) {
    return Usage("unknown subcommand " + command);
  }
  webapi_host::PrintHelp(command);
  return kExitOk;
}

int RunVersion(const CommandLine& line) {
  if (!line.positional.empty()) return Usage("--version takes no arguments");
  printf("webapi-host %s\n", WEBAPI_HOST_VERSION);
  return kExitOk;
}

bool Given(const CommandLine& line, const std::string& option) {
  for (const std::string& given : line.given) {
    if (given == option) return true;
  }
  return false;
}

// The words and options that the subcommand `command` takes; a usage
// error's message, or "" when they fit.
std::string CheckSubcommand(const std::string& command, const CommandLine& line) {
  if (!webapi_host::IsSubcommand(command)) return "unknown subcommand " + command;
  if (command != "serve" && line.serve_option_given) return "the serve options are for serve only";
  if (command != "registry" && line.registry_option_given) {
    return "the registry options are for registry only";
  }
  if (command == "registry" && line.positional.size() != 1) return "registry takes no arguments";
  if (command == "serve") {
    if (line.positional.size() != 1) return "serve takes no arguments";
    if (line.serve.token_file.empty()) return "serve needs --token-file FILE";
    if (line.serve.tls_cert.empty() != line.serve.tls_key.empty()) {
      return "--tls-cert and --tls-key go together";
    }
    const bool split = !line.serve.registry_socket.empty();
    if (split && (!line.modules.empty() || Given(line, "--lock-wait"))) {
      return "with --registry-socket the registry process loads the modules: --module and "
             "--lock-wait are its options";
    }
    if (!split && Given(line, "--registry-timeout"))
      return "--registry-timeout needs --registry-socket";
  }
  if (command == "methods" && line.positional.size() != 1) return "methods takes no arguments";
  return "";
}

// Loads the modules and runs `command` with them.
int RunSubcommand(const std::string& command, const CommandLine& line) {
  VLIBCSemSetLockBound(static_cast<long>(line.serve.limits.lock_wait_s) * 1000);
  openlog("webapi-host", webapi_host::SystemLogOptions(), LOG_USER);
  int rc = kExitFailure;
  if (command == "serve" && !line.serve.registry_socket.empty()) {
    rc = webapi_host::Serve(nullptr, line.serve);  // split: no module here
  } else {
    VORN::ModuleLoader loader;
    if (LoadModules(line, &loader)) {
      if (command == "call") {
        rc = RunCall(loader, line.positional);
      } else if (command == "serve") {
        rc = webapi_host::Serve(&loader, line.serve);
      } else if (command == "registry") {
        rc = webapi_host::RunRegistry(loader, line.registry);
      } else {
        rc = RunMethods(loader);
      }
    }
  }
  closelog();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine line;
  std::string error;
  if (!webapi_host::ParseCommandLine(argc, argv, &line, &error)) return Usage(error);
  if (line.help) return RunHelp(line);
  if (line.version) return RunVersion(line);
  if (line.positional.empty()) return Usage("no subcommand given");
  const std::string& command = line.positional[0];
  const std::string misuse = CheckSubcommand(command, line);
  if (!misuse.empty()) return Usage(misuse);
  return RunSubcommand(command, line);
}

// The option table, the synopses, parsing and help.
#include "host/cli/options.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>

#include <iterator>
#include <utility>

#include "host/cli/default_module.h"
#include "host/core/number_text.h"

namespace webapi_host {

namespace {

// Sets *error to `message`, for returning false.
bool Fail(std::string message, std::string* error) {
  *error = std::move(message);
  // Returning false here lets a setter refuse a value in one statement, `return Fail(...)`.
  return false;
}

// "from MIN to MAX", as help and errors say it.
std::string RangeText(const LimitRange& range) {
  return "from " + std::to_string(range.min) + " to " + std::to_string(range.max);
}

// Stores a number option. The row supplies the range to check against, the ServerLimits member to
// write and the words for the error, so a new number option needs only a row in the table and no
// code here.
bool SetCount(const Option& option, const std::string& value, CommandLine* line,
              std::string* error) {
  const LimitRange& range = *option.count.range;
  long long n = 0;
  // The limit is written only after this check, so a refused value leaves the earlier one, at
  // first the preset, in place.
  if (!ParseDecimal(value, range.min, range.max, &n)) {
    return Fail(std::string(option.name) + " wants " + option.count.what + " " + RangeText(range),
                error);
  }
  // `limit` is a pointer to member: it picks the field of this line's own ServerLimits. The cast
  // to size_t keeps the value only while the range's min is not negative.
  line->serve.limits.*option.count.limit = static_cast<size_t>(n);
  return true;
}

bool SetFile(const Option& option, const std::string& value, CommandLine* line,
             std::string* error) {
  // "--token-file=" gets here with an empty value. An empty string in ServeOptions stands for an
  // option that was not given (registry_socket, for one), so storing it would drop the option
  // without a word.
  if (value.empty()) return Fail(std::string(option.name) + " needs a file", error);
  line->serve.*option.file = value;
  return true;
}

// The help text of a --listen value that has an IPv6 address without
// brackets: the same written with them. "::1:5080" reads as [::1]:5080;
// "::1", with no port to split off, as [::1]:PORT.
std::string ListenError(const std::string& text) {
  std::string error = "--listen wants HOST:PORT, not " + text;
  const size_t colon = text.rfind(':');
  // The plain message is enough when the text is empty, already starts with a bracket, or has no
  // colon or just one (the first colon is also the last). Only two or more colons suggest an IPv6
  // address.
  if (text.empty() || text[0] == '[' || colon == std::string::npos || text.find(':') == colon) {
    return error;
  }
  in6_addr addr;
  const std::string host = text.substr(0, colon);
  // The split reading is tried first because "::1:5080" is also a valid address as a whole. Here
  // its host part "::1" parses, so the hint is [::1]:5080. For "::1" the part before the last
  // colon is ":", which does not parse, and the next test takes the whole text.
  if (inet_pton(AF_INET6, host.c_str(), &addr) == 1) {
    error += " (an IPv6 address goes in brackets: [" + host + "]" + text.substr(colon) + ")";
  } else if (inet_pton(AF_INET6, text.c_str(), &addr) == 1) {
    error += " (an IPv6 address goes in brackets: [" + text + "]:PORT)";
  }
  return error;
}

// Each row fills Option's fields by position, so a row that needs a late field such as
// registry_only must spell out those before it ({}, false, nullptr). A row has exactly one way to
// store its value: `count`, `file` or `set`; ParseCommandLine tests them in that order and calls
// `set` unchecked when the first two are absent. The row order is the order of the help.
const Option kOptions[] = {
    {"--module",
     nullptr,
     "FILE",
     false,
     "load this module instead of the default (repeatable)",
     [](const std::string& v, CommandLine* o, std::string* error) {
       // Each use appends, so the modules keep their command-line order. The `true` that ends this
       // row is `repeatable`, which exempts it from the "given twice" check.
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
     {&kLockWaitRange, &ServerLimits::lock_wait_s, "a number of seconds"}},
    {"--token-file",
     nullptr,
     "FILE",
     true,
     "bearer token file (created with a fresh token when missing)",
     nullptr,
     {},
     false,
     &ServeOptions::token_file},
    {"--read-token-file",
     nullptr,
     "FILE",
     true,
     "read-only token file: list, get, /metrics, /access and /audit, never delete (created "
     "when missing)",
     nullptr,
     {},
     false,
     &ServeOptions::read_token_file},
    {"--listen", nullptr, "HOST:PORT", true, "address to listen on, [ADDR]:PORT for IPv6",
     [](const std::string& v, CommandLine* o, std::string* error) {
       // ParseListen writes host and port only when it succeeds, so a malformed address leaves
       // both as they were; ListenError then examines the same text again to word the hint.
       if (!ParseListen(v, &o->serve.host, &o->serve.port)) return Fail(ListenError(v), error);
       return true;
     }},
    {"--threads",
     nullptr,
     "N",
     true,
     "handlers running at once",
     nullptr,
     {&kHandlersRange, &ServerLimits::handlers, "a number"}},
    {"--max-body",
     nullptr,
     "BYTES",
     true,
     "largest request body, decoded",
     nullptr,
     {&kMaxBodyRange, &ServerLimits::max_body, "a byte count"}},
    {"--max-query",
     nullptr,
     "BYTES",
     true,
     "largest query string",
     nullptr,
     {&kMaxQueryRange, &ServerLimits::max_query, "a byte count"}},
    {"--max-connections",
     nullptr,
     "N",
     true,
     "most connections open at once",
     nullptr,
     {&kMaxConnectionsRange, &ServerLimits::max_connections, "a number"}},
    {"--max-queue",
     nullptr,
     "N",
     true,
     "most requests waiting for a handler (beyond it 503)",
     nullptr,
     {&kMaxQueueRange, &ServerLimits::max_queue, "a number"}},
    {"--peer-rate",
     nullptr,
     "N",
     true,
     "new connections a second from one peer that is not loopback, with a burst of twice "
     "that; more are refused (0: no limit)",
     nullptr,
     {&kPeerRateRange, &ServerLimits::peer_rate, "a number"}},
    {"--answer-memory",
     nullptr,
     "MIB",
     true,
     "MiB of answers being made and sent at once; more calls wait in the queue (0: no limit)",
     nullptr,
     {&kAnswerMemoryRange, &ServerLimits::answer_memory_mib, "a number of MiB"}},
    {"--tls-cert",
     nullptr,
     "FILE",
     true,
     "serve HTTPS with this certificate chain (PEM)",
     nullptr,
     {},
     false,
     &ServeOptions::tls_cert},
    {"--tls-key",
     nullptr,
     "FILE",
     true,
     "the private key of --tls-cert (PEM)",
     nullptr,
     {},
     false,
     &ServeOptions::tls_key},
    {"--insecure-http", nullptr, nullptr, true,
     "allow plain HTTP on an address that is not loopback",
     [](const std::string&, CommandLine* o, std::string*) {
       // A flag has no value name, so the parser refuses "--insecure-http=x" before this runs and
       // the ignored string is empty.
       o->serve.insecure_http = true;
       return true;
     }},
    {"--registry-socket",
     nullptr,
     "PATH",
     true,
     "hand every API call to the registry process listening on this unix socket, and load "
     "no module",
     nullptr,
     {},
     false,
     &ServeOptions::registry_socket},
    {"--registry-timeout",
     nullptr,
     "SECONDS",
     true,
     "seconds a call to the registry process may take, then it is 502",
     nullptr,
     {&kRegistryTimeoutRange, &ServerLimits::registry_timeout_s, "a number of seconds"}},
    {"--socket",
     nullptr,
     "PATH",
     false,
     "the unix socket to make and listen on when the service manager passes none",
     [](const std::string& v, CommandLine* o, std::string* error) {
       // This row cannot use `file`, which points to a member of ServeOptions: the socket path is
       // kept in RegistryOptions. It therefore repeats the check for an empty value itself.
       if (v.empty()) return Fail("--socket needs a path", error);
       o->registry.socket = v;
       return true;
     },
     {},
     false,
     nullptr,
     true},
    {"--client-user",
     nullptr,
     "USER",
     false,
     "a user besides its own whose processes may call (the network side's)",
     [](const std::string& v, CommandLine* o, std::string* error) {
       // RunRegistry takes an empty client_user to mean that no second user was named, so
       // "--client-user=" has to be refused here or it would pass unnoticed.
       if (v.empty()) return Fail("--client-user needs a user", error);
       o->registry.client_user = v;
       return true;
     },
     {},
     false,
     nullptr,
     true},
    {"--help", "-h", nullptr, false, "show this help",
     [](const std::string&, CommandLine* o, std::string*) {
       o->help = true;
       return true;
     }},
    {"--version", nullptr, nullptr, false, "show the version",
     [](const std::string&, CommandLine* o, std::string*) {
       o->version = true;
       return true;
     }},
};

// Matches the whole name, long or short; an abbreviation such as "--thread" is not found. The
// pointer is into the constant table and stays valid for the whole run.
const Option* FindOption(const std::string& name) {
  for (const Option& option : kOptions) {
    if (name == option.name || (option.alias != nullptr && name == option.alias)) return &option;
  }
  return nullptr;
}

// The options of one scope, one per line, for help: serve's, registry's
// or (neither) those of every command.
void PrintOptions(FILE* out, bool serve_only, bool registry_only = false) {
  for (const Option& option : kOptions) {
    // Both flags must match, so the two false values select just the options that belong to
    // neither serve nor registry. An option of one scope thus shows up in one list only.
    if (option.serve_only != serve_only || option.registry_only != registry_only) continue;
    std::string left = option.name;
    if (option.alias != nullptr) left = std::string(option.alias) + ", " + left;
    if (option.value != nullptr) left += std::string(" ") + option.value;
    // The left column is padded to 26 characters, which "--registry-timeout SECONDS" fills
    // exactly. A longer one is not cut, but pushes its help text out of line.
    fprintf(out, "  %-26s %s\n", left.c_str(), OptionHelp(option).c_str());
  }
}

// The usage texts are written by hand, apart from the option table: an option added to or renamed
// in kOptions has to be changed here as well.
constexpr char kCallUsage[] =
    "webapi-host [--module FILE]... [--lock-wait SECONDS] call API VERSION METHOD [PARAMS]";
constexpr char kServeUsage[] =
    "webapi-host [--module FILE]... [--lock-wait SECONDS] serve --token-file FILE\n"
    "              [--read-token-file FILE]\n"
    "              [--listen HOST:PORT] [--threads N] [--max-body BYTES] [--max-query BYTES]\n"
    "              [--max-connections N] [--max-queue N] [--peer-rate N]\n"
    "              [--answer-memory MIB]\n"
    "              [--tls-cert FILE --tls-key FILE] [--insecure-http]\n"
    "              [--registry-socket PATH [--registry-timeout SECONDS]]";
constexpr char kMethodsUsage[] = "webapi-host [--module FILE]... methods";
constexpr char kRegistryUsage[] =
    "webapi-host [--module FILE]... [--lock-wait SECONDS] registry [--socket PATH]\n"
    "              [--client-user USER]";

// How option values are written, with an option that `command` takes.
std::string ValueForms(const std::string& command) {
  // The example must be an option that the help above it lists. The general help (an empty
  // command) includes serve's options and so gets --threads=4, while call, methods and registry
  // get --module=FILE.
  const bool serve_options = command != "call" && command != "methods" && command != "registry";
  return std::string("An option's value follows it as the next word or after '=' (") +
         (serve_options ? "--threads=4" : "--module=FILE") + ");\n'--' ends the options.\n";
}

}  // namespace

const std::vector<Option>& AllOptions() {
  // The table is copied once, on the first call, and C++ makes that initialization safe between
  // threads. These rows are copies of those FindOption points to, so compare options by name, not
  // by address.
  static const std::vector<Option> options(std::begin(kOptions), std::end(kOptions));
  return options;
}

std::string OptionHelp(const Option& option) {
  std::string help = option.help;
  // Range and default come from the same LimitRange that SetCount checks against, so the help
  // cannot disagree with the parser.
  if (option.count.range != nullptr) {
    help += ", " + RangeText(*option.count.range) + " (default " +
            std::to_string(option.count.range->preset) + ")";
  } else if (std::string(option.name) == "--listen") {
    const ServeOptions preset;
    help += " (default " + preset.host + ":" + std::to_string(preset.port) + ")";
  }
  return help;
}

const std::vector<Synopsis>& AllSynopses() {
  // The last two forms belong to no subcommand and have an empty command, which IsSubcommand has
  // to step over.
  static const std::vector<Synopsis> synopses = {
      {"call", kCallUsage},
      {"serve", kServeUsage},
      {"registry", kRegistryUsage},
      {"methods", kMethodsUsage},
      {"", "webapi-host [SUBCOMMAND] --help"},
      {"", "webapi-host --version"},
  };
  return synopses;
}

bool IsSubcommand(const std::string& word) {
  for (const Synopsis& synopsis : AllSynopses()) {
    // Without the check for an empty word, "" would match the --help and --version forms and count
    // as a subcommand.
    if (!word.empty() && word == synopsis.command) return true;
  }
  return false;
}

// Splits at the last colon, so the colons of a bracketed IPv6 address stay in the host:
// "[::1]:5080" splits into "[::1]" and "5080", and the host is stored as "::1" without brackets.
// The host itself is not checked to be an address. Neither output is touched unless the whole text
// is accepted.
bool ParseListen(const std::string& text, std::string* host, int* port) {
  size_t colon = text.rfind(':');
  // Refuses a text with no colon, an empty host (":80") and an empty port ("host:"). The host is
  // then never empty, which h.front() below depends on.
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  std::string h = text.substr(0, colon);
  if (h.front() == '[') {
    // Three characters are the least that leave something between the brackets, so "[]:80" is
    // refused.
    if (h.size() < 3 || h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string::npos) {
    return false;  // a bare IPv6 address needs brackets
  }
  std::string p = text.substr(colon + 1);
  // Only digits are let through, so a sign or a space is refused before the number is read. Five
  // digits are enough for 65535, the largest port; 0 is accepted and means any free port.
  if (p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
  long long n = 0;
  if (!ParseDecimal(p, 0, 65535, &n)) return false;
  *host = h;
  *port = static_cast<int>(n);
  return true;
}

// Walks argv once and stops at the first error, leaving in *line whatever was stored before it.
// Subcommand and parameters are only collected in `positional`; whether an option suits the
// subcommand is not decided here, but recorded in the two *_option_given flags.
bool ParseCommandLine(int argc, char** argv, CommandLine* line, std::string* error) {
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // A lone "-" is shorter than two characters and counts as a positional word, as does
    // everything after "--", a second "--" included.
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      line->positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    std::string name = arg;
    std::string value;
    // The first '=' splits the word, so a value may contain others: "--module=a=b" gives the value
    // "a=b". An empty value, as in "--module=", still counts as given and is left to the option's
    // own check.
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
      // The next word is taken as it stands, even when it starts with '-': "--module --help" names
      // a module "--help" and does not ask for help.
      value = argv[++i];
    }
    // The table's name is recorded, not the word typed, so an alias and its long form would count
    // as the same option. Flags are not recorded; repeating one just sets the same bool again.
    if (option->value != nullptr && !option->repeatable) {
      for (const std::string& given : line->given) {
        if (given == option->name) return Fail(name + " given twice", error);
      }
      line->given.push_back(option->name);
    }
    // Chooses by what the row holds: a range, then a file member, else its own setter. A row with
    // none of the three would call a null function pointer.
    const bool set = option->count.range != nullptr ? SetCount(*option, value, line, error)
                     : option->file != nullptr      ? SetFile(*option, value, line, error)
                                                    : option->set(value, line, error);
    if (!set) return false;
    if (option->serve_only) line->serve_option_given = true;
    if (option->registry_only) line->registry_option_given = true;
  }
  return true;
}

// An unknown command gets the general help, the same as an empty one. Only the options that the
// command can use are listed, serve's and registry's own ahead of the common ones.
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
  } else if (command == "registry") {
    printf(
        "usage: %s\n\n"
        "The registry process of a split host: loads the modules and serves their calls\n"
        "to `serve --registry-socket` over a unix socket (the service manager's, else\n"
        "--socket PATH), and writes the audit line of every delete it runs. Stops on\n"
        "SIGINT or SIGTERM once the running calls are answered (exit 0); exit 2 when it\n"
        "cannot start.\n\n"
        "registry options:\n",
        kRegistryUsage);
    PrintOptions(stdout, false, true);
    printf("\noptions:\n");
    PrintOptions(stdout, false);
  } else if (command == "methods") {
    printf("usage: %s\n\nLists the loaded method table.\n\noptions:\n", kMethodsUsage);
    PrintOptions(stdout, false);
  } else {
    printf("usage:\n");
    for (const Synopsis& synopsis : AllSynopses()) printf("  %s\n", synopsis.text);
    printf("\noptions:\n");
    PrintOptions(stdout, false);
    printf("\nserve options:\n");
    PrintOptions(stdout, true);
    printf("\nregistry options:\n");
    PrintOptions(stdout, false, true);
  }
  printf("\n%s\nDefault module: %s\n", ValueForms(command).c_str(), DefaultModulePath().c_str());
}

}  // namespace webapi_host

// The command line of webapi-host: its synopses and its options, each
// defined once, from which parsing, --help and the manual page's SYNOPSIS
// and OPTIONS (man_page.cpp, at build time) are made.
//
// An option is one row of the table (AllOptions): its name, the name of
// its value, its one-line help and how it is stored; a number option's
// default and range come from server_limits.h. Without --module the host
// loads the module of its build (default_module.h); each --module replaces
// that default, and several may be given; any other option given twice is
// refused. Options may stand before or after the subcommand, take their
// value as the next word or after "=", and "--" ends them. Words that a
// command does not take are refused, for --help and --version too (main).
//
// Thread-safety: the table and the synopses are constant; ParseCommandLine
// and PrintHelp from any thread.
#ifndef VORN_HOST_OPTIONS_H_
#define VORN_HOST_OPTIONS_H_

#include <stddef.h>

#include <string>
#include <vector>

#include "host/cli/serve_options.h"
#include "host/core/server_limits.h"

namespace webapi_host {

// The command line, parsed.
struct CommandLine {
  std::vector<std::string> modules;
  std::vector<std::string> given;  // the single-valued options met so far
  std::vector<std::string> positional;
  bool help = false;
  bool version = false;
  bool serve_option_given = false;
  bool registry_option_given = false;
  ServeOptions serve;
  RegistryOptions registry;
};

// A number option's range and default, the limit it sets, and what its
// value is called in its error.
struct Count {
  const LimitRange* range;
  size_t ServerLimits::*limit;
  const char* what;  // "a number", "a byte count"
};

// One command-line option. `value` names its value in help (nullptr for a
// flag); `set` stores it, or returns false with the error. A number option
// has a `count` instead of `set`; a file option has a `file` instead: the
// member that takes its (non-empty) value.
struct Option {
  const char* name;
  const char* alias;  // a short form, or nullptr
  const char* value;
  bool serve_only;
  const char* help;
  bool (*set)(const std::string& value, CommandLine* line, std::string* error);
  Count count = {};
  bool repeatable = false;
  std::string ServeOptions::*file = nullptr;
  bool registry_only = false;  // an option of `registry` alone
};

// Every option, in the order help lists them.
const std::vector<Option>& AllOptions();

// `option`'s help line: its help, then its range and default, if any.
std::string OptionHelp(const Option& option);

// One form of the command, as help prints it ("webapi-host ...", a long
// one over lines indented by 14 spaces), and the subcommand it is the
// form of ("" for --help and --version).
struct Synopsis {
  const char* command;
  const char* text;
};

// The forms, in the order the general help lists them.
const std::vector<Synopsis>& AllSynopses();

// True for "call", "serve", "registry" and "methods".
bool IsSubcommand(const std::string& word);

// Parses "HOST:PORT" ("[ADDR]:PORT" for IPv6). False when malformed.
bool ParseListen(const std::string& text, std::string* host, int* port);

// Parses argv into *line; false with the error.
bool ParseCommandLine(int argc, char** argv, CommandLine* line, std::string* error);

// Prints the help of `command` (a subcommand, or "" for the general help)
// on standard output.
void PrintHelp(const std::string& command);

}  // namespace webapi_host

#endif  // VORN_HOST_OPTIONS_H_

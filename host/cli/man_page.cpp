// webapi-host-man-page TEMPLATE OUTPUT: writes the manual page, at build
// time, from its hand-written TEMPLATE with these marks (roff comment
// lines) replaced by what the host's own tables say:
//
//   .\" @synopsis       the SYNOPSIS: every form of AllSynopses (options.h)
//   .\" @option NAME    the head of NAME's entry in OPTIONS: its forms and
//                       its help line with range and default (OptionHelp);
//                       the hand-written lines after the mark are its details
//   .\" @statuses       the statuses of host faults (http_status.h)
//   .\" @audit-line     the form of an audit line (kAuditLineForm, audit.h)
//
// So the names, values, ranges, defaults and help of the options, the
// synopses, the statuses and the audit format are written once, in code.
// Fails (exit 1, the reason on standard error, no OUTPUT) when a mark
// names no option, an option has no mark or two, a mark is unknown, or a
// synopsis names an option the table lacks or leaves out a serve or
// registry option.
#include <stdio.h>

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/cli/options.h"
#include "host/http/http_status.h"
#include "host/ops/audit.h"

namespace {

using webapi_host::Option;

// `text` for roff's running text: backslashes escaped, the dashes of an
// option (a word that starts with '-') as \-, `code` in bold.
std::string Roff(const std::string& text, bool all_dashes = false) {
  std::string out;
  bool option_word = false;
  bool code = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool word_start = i == 0 || std::string(" [(,|`").find(text[i - 1]) != std::string::npos;
    if (c == '-' && word_start) option_word = true;
    if (std::isspace(static_cast<unsigned char>(c)) || c == ']' || c == ',' || c == ')' ||
        c == '=') {
      option_word = false;
    }
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-' && (option_word || all_dashes)) {
      out += "\\-";
    } else if (c == '`') {
      out += code ? "\\fR" : "\\fB";
      code = !code;
    } else {
      out += c;
    }
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

bool IsPlaceholder(char c) { return std::isupper(static_cast<unsigned char>(c)) || c == '_'; }

// One word of a synopsis in its fonts: options and subcommands bold,
// placeholders (capitals) italic, brackets and the rest roman.
std::string SynopsisWord(const std::string& word) {
  std::string out;
  size_t i = 0;
  while (i < word.size()) {
    size_t j = i;
    if (IsPlaceholder(word[i])) {
      while (j < word.size() && IsPlaceholder(word[j])) ++j;
      out += "\\fI" + word.substr(i, j - i) + "\\fR";
    } else if (word[i] == '-' || std::islower(static_cast<unsigned char>(word[i]))) {
      while (j < word.size() &&
             (word[j] == '-' || std::isalnum(static_cast<unsigned char>(word[j]))))
        ++j;
      out += "\\fB" + Roff(word.substr(i, j - i), true) + "\\fR";
    } else {
      while (j < word.size() && !IsPlaceholder(word[j]) && word[j] != '-' &&
             !std::islower(static_cast<unsigned char>(word[j])))
        ++j;
      out += word.substr(i, j - i);
      if (word.compare(i, j - i, "...") == 0 || word.substr(i, j - i).back() == '.') out += "\\&";
    }
    i = j;
  }
  return out;
}

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// One form of the command: .SY, then one line per word or bracketed group
// (whose words are held together, as an option with its value), .YS.
std::string SynopsisRoff(const std::string& text) {
  std::vector<std::string> words = Words(text);
  std::string out = ".SY " + words[0] + "\n";
  int depth = 0;
  std::string line;
  for (size_t i = 1; i < words.size(); ++i) {
    line += (line.empty() ? "" : "\\~") + SynopsisWord(words[i]);
    for (char c : words[i]) depth += c == '[' ? 1 : c == ']' ? -1 : 0;
    // An option stays with its value ("--token-file FILE").
    const bool value_follows =
        words[i][0] == '-' && i + 1 < words.size() && IsPlaceholder(words[i + 1][0]);
    if (depth == 0 && !value_follows) {
      out += line + "\n";
      line.clear();
    }
  }
  return out + line + (line.empty() ? "" : "\n") + ".YS\n";
}

// The option names a synopsis mentions.
std::vector<std::string> NamedOptions(const std::string& text) {
  std::vector<std::string> names;
  for (const std::string& word : Words(text)) {
    const size_t at = word.find('-');
    if (at == std::string::npos || (at > 0 && word[at - 1] != '[')) continue;
    size_t end = at;
    while (end < word.size() &&
           (word[end] == '-' || std::islower(static_cast<unsigned char>(word[end]))))
      ++end;
    names.push_back(word.substr(at, end - at));
  }
  return names;
}

// The head of an option's entry: .TP, its forms, its help line.
std::string OptionRoff(const Option& option) {
  std::string head;
  if (option.value == nullptr) {
    head = option.alias == nullptr ? ".B " + Roff(option.name)
                                   : ".BR " + Roff(option.name) + " \", \" " + Roff(option.alias);
  } else {
    // Alternating fonts: the name bold, the value's capitals italic, the
    // rest of it bold (".BI \-\-listen " HOST" : PORT").
    head = ".BI " + Roff(option.name);
    const std::string value = option.value;
    bool first = true;
    for (size_t i = 0; i < value.size();) {
      size_t j = i;
      const bool italic = IsPlaceholder(value[i]);
      while (j < value.size() && IsPlaceholder(value[j]) == italic) ++j;
      const std::string run = Roff(value.substr(i, j - i), true);
      head += first ? " \" " + run + "\"" : " " + run;
      first = false;
      i = j;
    }
  }
  std::string help = webapi_host::OptionHelp(option);
  help[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(help[0])));
  return ".TP\n" + head + "\n" + Roff(help) + ".\n";
}

std::string StatusesRoff() {
  std::string out;
  for (const webapi_host::FaultStatus& fault : webapi_host::FaultStatuses()) {
    std::string meaning = fault.meaning;
    meaning[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(meaning[0])));
    out += ".TP\n.B " + std::to_string(fault.status) + "\n" + Roff(meaning) + ".\n";
  }
  return out;
}

// The audit line's form as an example, over lines of at most 64 columns
// (the continuations indented), placeholders in italics.
std::string AuditLineRoff() {
  std::string out = ".in +4n\n.EX\n";
  std::string line;
  for (const std::string& word : Words(webapi_host::kAuditLineForm)) {
    if (!line.empty() && line.size() + 1 + word.size() > 64) {
      out += line + "\n";
      line = " ";
    }
    line += (line.empty() ? "" : " ") + word;
  }
  out += line + "\n.EE\n.in\n";
  // Fonts after the wrapping, which counted the shown columns.
  std::string roffed;
  std::istringstream rows(out);
  for (std::string row; std::getline(rows, row);) {
    if (row[0] == '.') {
      roffed += row + "\n";
      continue;
    }
    std::string shown;
    for (size_t i = 0; i < row.size();) {
      size_t j = i;
      const bool italic = IsPlaceholder(row[i]);
      while (j < row.size() && IsPlaceholder(row[j]) == italic) ++j;
      const std::string run = Roff(row.substr(i, j - i), true);
      shown += italic ? "\\fI" + run + "\\fR" : run;
      i = j;
    }
    roffed += shown + "\n";
  }
  return roffed;
}

// The option named `name`, or nullptr.
const Option* FindOption(const std::string& name) {
  for (const Option& option : webapi_host::AllOptions()) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

// The table's own checks: every option in the synopses is in the table,
// every serve option is in serve's, and every registry option in registry's.
bool CheckSynopses(std::string* error) {
  std::vector<std::string> serve_named;
  std::vector<std::string> registry_named;
  for (const webapi_host::Synopsis& synopsis : webapi_host::AllSynopses()) {
    for (const std::string& name : NamedOptions(synopsis.text)) {
      if (FindOption(name) == nullptr) {
        *error = "the synopsis names " + name + ", which is no option";
        return false;
      }
      if (std::string(synopsis.command) == "serve") serve_named.push_back(name);
      if (std::string(synopsis.command) == "registry") registry_named.push_back(name);
    }
  }
  for (const Option& option : webapi_host::AllOptions()) {
    bool named = false;
    for (const std::string& name : serve_named) named = named || name == option.name;
    if (option.serve_only && !named) {
      *error = "serve's synopsis leaves out " + std::string(option.name);
      return false;
    }
    named = false;
    for (const std::string& name : registry_named) named = named || name == option.name;
    if (option.registry_only && !named) {
      *error = "registry's synopsis leaves out " + std::string(option.name);
      return false;
    }
  }
  return true;
}

// TEMPLATE with its marks replaced; false with the error.
bool Expand(std::istream& in, std::string* page, std::string* error) {
  std::map<std::string, int> marked;
  for (const Option& option : webapi_host::AllOptions()) marked[option.name] = 0;
  const std::string mark = ".\\\" @";
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, mark.size(), mark) != 0) {
      *page += line + "\n";
      continue;
    }
    const std::string what = line.substr(mark.size());
    if (what == "synopsis") {
      for (const webapi_host::Synopsis& synopsis : webapi_host::AllSynopses()) {
        *page += SynopsisRoff(synopsis.text);
      }
    } else if (what == "statuses") {
      *page += StatusesRoff();
    } else if (what == "audit-line") {
      *page += AuditLineRoff();
    } else if (what.compare(0, 7, "option ") == 0 && FindOption(what.substr(7)) != nullptr) {
      const std::string name = what.substr(7);
      if (++marked[name] > 1) {
        *error = "two entries of " + name;
        return false;
      }
      *page += OptionRoff(*FindOption(name));
    } else {
      *error = "unknown mark: " + line;
      return false;
    }
  }
  for (const auto& [name, count] : marked) {
    if (count == 0) {
      *error = "no entry of " + name;
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: webapi-host-man-page TEMPLATE OUTPUT\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    fprintf(stderr, "webapi-host-man-page: cannot read %s\n", argv[1]);
    return 1;
  }
  std::string page;
  std::string error;
  if (!CheckSynopses(&error) || !Expand(in, &page, &error)) {
    fprintf(stderr, "webapi-host-man-page: %s: %s\n", argv[1], error.c_str());
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << page;
  out.close();
  if (!out) {
    fprintf(stderr, "webapi-host-man-page: cannot write %s\n", argv[2]);
    remove(argv[2]);
    return 1;
  }
  return 0;
}

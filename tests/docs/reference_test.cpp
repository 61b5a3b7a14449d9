// The reference written once, in code, and what the documents print of
// it: the audit line's form (kAuditLineForm, audit.h), the form of the
// summary of unauthenticated requests (kRequestSummaryForm,
// request_summary.h) and the statuses of host faults (FaultStatuses,
// http_status.h) against README.md, docs/*.md and the manual page made
// from them.
#include <json/json.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "host/http/http_status.h"
#include "host/ops/audit.h"
#include "host/ops/request_summary.h"

namespace {

struct Document {
  std::string path;
  std::string text;
};

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// README.md and every docs/*.md of the source tree.
std::vector<Document> Documents() {
  const std::string source = VORN_SOURCE_DIR;
  std::vector<Document> documents = {{"README.md", ReadText(source + "/README.md")}};
  if (DIR* dir = opendir((source + "/docs").c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.size() > 3 && name.compare(name.size() - 3, 3, ".md") == 0) {
        documents.push_back({"docs/" + name, ReadText(source + "/docs/" + name)});
      }
    }
    closedir(dir);
  }
  return documents;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The keys of an audit line ("audit delete peer=... token=...": "peer",
// "token", ...), in order.
std::vector<std::string> AuditKeys(const std::string& line) {
  std::vector<std::string> keys;
  const std::regex key(" ([a-z_]+)=");
  for (std::sregex_iterator it(line.begin(), line.end(), key), end; it != end; ++it) {
    keys.push_back((*it)[1]);
  }
  return keys;
}

// A manual page's text as shown: fonts dropped, escapes rendered.
std::string RoffShown(std::string text) {
  text = std::regex_replace(text, std::regex(R"(\\f[BIRP])"), "");
  text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
  text = std::regex_replace(text, std::regex(R"(\\&)"), "");
  text = std::regex_replace(text, std::regex(R"(\\~)"), " ");
  return std::regex_replace(text, std::regex(R"(\\e)"), "\\");
}

std::string ManPage() {
  const std::string page = ReadText(VORN_MAN_PAGE);
  EXPECT_FALSE(page.empty()) << VORN_MAN_PAGE << " (made by the build)";
  return page;
}

// The line the host writes has the keys of the form, in its order.
TEST(ReferenceTest, AuditLinesAreWrittenInTheirForm) {
  const Json::Value ids = Json::Value("Music");
  const Json::Value id_type = Json::Value("sync_share");
  webapi_host::AuditRecord record;
  record.peer = "127.0.0.1";
  record.access = webapi_host::Access::kFull;
  record.api = "VORN.TEV.Server.Pair/1";
  record.outcome = "success";
  record.id = &ids;
  record.id_type = &id_type;
  const std::vector<webapi_host::AuditLine> lines = webapi_host::AuditLines(record);
  ASSERT_EQ(1u, lines.size());
  const std::string form = webapi_host::kAuditLineForm;
  EXPECT_EQ(AuditKeys(form), AuditKeys("audit " + lines[0].text)) << lines[0].text;
  EXPECT_EQ(0u, ("audit " + lines[0].text).find(form.substr(0, form.find(' ', 6) + 1)));
}

// Every document that prints the form prints it as the header says, and
// every example line of a document has the form's keys in its order.
TEST(ReferenceTest, DocumentsPrintTheAuditForm) {
  const std::string form = webapi_host::kAuditLineForm;
  int printed = 0;
  for (const Document& document : Documents()) {
    SCOPED_TRACE(document.path);
    for (const std::string& line : Lines(document.text)) {
      if (line.compare(0, 13, "audit delete ") != 0) continue;
      if (line.find("=ADDR ") != std::string::npos) {
        EXPECT_EQ(form, line);
        ++printed;
      }
      EXPECT_EQ(AuditKeys(form), AuditKeys(line)) << line;
    }
  }
  EXPECT_GE(printed, 1) << "no document prints the audit line's form";
}

// The summary of unauthenticated requests: a document prints its form as
// the header says, and every example of it in a document is the line the
// host writes for the counts it shows.
TEST(ReferenceTest, DocumentsPrintTheRequestSummary) {
  using webapi_host::RequestKind;
  const std::string form = webapi_host::kRequestSummaryForm;
  const std::regex example(
      R"(webapi-host: (answered ([0-9,]+) unauthenticated requests? in the last ([0-9]+) s .*))");
  int printed = 0;
  int examples = 0;
  for (const Document& document : Documents()) {
    SCOPED_TRACE(document.path);
    for (const std::string& line : Lines(document.text)) {
      if (line == form) ++printed;
      std::smatch m;
      if (!std::regex_match(line, m, example)) continue;
      ++examples;
      // The counts it shows, as the host would count them: "(N KIND, ...)"
      // of all, then of each peer.
      const std::string text = m[1];
      const std::regex group(R"((?:; most from |, )?([^ (;]*) ?\(([^)]*)\))");
      const std::regex part("([0-9,]+) ([a-z]+)");
      webapi_host::RequestCounts all;
      std::vector<webapi_host::PeerRequests> top;
      bool first = true;
      for (std::sregex_iterator g(text.begin(), text.end(), group), end; g != end; ++g) {
        webapi_host::RequestCounts counts;
        const std::string parts = (*g)[2];
        for (std::sregex_iterator p(parts.begin(), parts.end(), part); p != end; ++p) {
          std::string digits = (*p)[1];
          digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
          for (int k = 0; k < static_cast<int>(RequestKind::kCount); ++k) {
            if ((*p)[2] == webapi_host::KindName(static_cast<RequestKind>(k))) {
              counts.by_kind[k] = std::stoull(digits);
            }
          }
        }
        if (first) {
          all = counts;
          first = false;
        } else {
          top.push_back({(*g)[1], counts});
        }
      }
      EXPECT_EQ(std::vector<std::string>{text},
                webapi_host::SummariseRequests(all, top, std::stoll(m[3])));
    }
  }
  EXPECT_GE(printed, 1) << "no document prints the summary's form";
  EXPECT_GE(examples, 1) << "no document shows a summary";
}

// The manual page's AUDIT shows the form, over lines (roff).
TEST(ReferenceTest, ManualPageShowsTheAuditForm) {
  const std::string page = ManPage();
  const size_t section = page.find("\n.SH AUDIT\n");
  ASSERT_NE(std::string::npos, section);
  const size_t start = page.find("\n.EX\n", section);
  const size_t end = page.find("\n.EE\n", start);
  ASSERT_NE(std::string::npos, end);
  std::string shown;
  for (const std::string& line : Lines(RoffShown(page.substr(start + 5, end - start - 5)))) {
    shown += (shown.empty() ? "" : " ") + line.substr(line.find_first_not_of(' '));
  }
  EXPECT_EQ(webapi_host::kAuditLineForm, shown);
}

// A document's table of statuses ("| Status | When |") is FaultStatuses,
// row by row.
TEST(ReferenceTest, DocumentsListTheStatuses) {
  std::vector<std::string> expected;
  for (const webapi_host::FaultStatus& fault : webapi_host::FaultStatuses()) {
    expected.push_back("| " + std::to_string(fault.status) + " | " + fault.meaning + " |");
    EXPECT_STREQ(fault.message, webapi_host::StatusMessage(fault.status));
  }
  int tables = 0;
  for (const Document& document : Documents()) {
    SCOPED_TRACE(document.path);
    const std::vector<std::string> lines = Lines(document.text);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i] != "| Status | When |") continue;
      ++tables;
      std::vector<std::string> rows;
      for (size_t j = i + 2; j < lines.size() && lines[j].compare(0, 2, "| ") == 0; ++j) {
        rows.push_back(lines[j]);
      }
      EXPECT_EQ(expected, rows);
    }
  }
  EXPECT_GE(tables, 1) << "no document has the table of statuses";
}

// The manual page's Statuses name the same statuses, in order, each with
// its meaning.
TEST(ReferenceTest, ManualPageListsTheStatuses) {
  const std::string page = ManPage();
  const size_t start = page.find("\n.SS Statuses\n");
  const size_t end = page.find("\n.SS ", start + 1);
  ASSERT_NE(std::string::npos, end);
  const std::string shown = RoffShown(page.substr(start, end - start));
  std::vector<int> listed;
  const std::regex entry(R"(\n\.TP\n\.B (\d{3})\n)");
  for (std::sregex_iterator it(shown.begin(), shown.end(), entry), stop; it != stop; ++it) {
    listed.push_back(std::stoi((*it)[1]));
  }
  std::vector<int> expected;
  for (const webapi_host::FaultStatus& fault : webapi_host::FaultStatuses()) {
    expected.push_back(fault.status);
    const std::string meaning = std::regex_replace(fault.meaning, std::regex("`"), "");
    EXPECT_NE(std::string::npos, shown.find(meaning.substr(1))) << fault.status;
  }
  EXPECT_EQ(expected, listed);
}

}  // namespace

// The answer's head and the access line, as pure functions: the head
// against the HTTP library's own serializer for the same answer, byte for
// byte, and the access line's fields.
#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host/http/access_line.h"
#include "host/http/answer_head.h"
#include "host/http/http_answer.h"

namespace {

namespace http = boost::beast::http;
using webapi_host::HttpAnswer;

// The same answer through the library: the fields in the order the
// server writes them, then its serializer.
std::string LibraryMessage(const HttpAnswer& answer, bool no_store, bool close,
                           bool keep_alive = false, bool https = false) {
  http::response<http::string_body> res;
  res.version(11);
  res.result(answer.status);
  res.insert("Content-Type", answer.content_type);
  for (const auto& h : webapi_host::SecurityHeaders()) res.insert(h.first, h.second);
  if (https) res.insert("Strict-Transport-Security", "max-age=31536000");
  if (no_store) res.insert("Cache-Control", "no-store");
  for (const auto& h : answer.headers) res.insert(h.first, h.second);
  if (close) res.insert("Connection", "close");
  if (!close && keep_alive) res.insert("Connection", "keep-alive");
  res.insert("Content-Length", std::to_string(answer.body.size()));
  res.body() = answer.body.ToString();
  std::ostringstream out;
  out << res;
  return out.str();
}

TEST(AnswerHeadTest, IsTheLibrarysHeadByteForByte) {
  HttpAnswer ok;
  ok.body = "{\"success\":true,\"data\":null}\n";
  HttpAnswer page;
  page.content_type = "text/html; charset=utf-8";
  page.body = "<!doctype html><title>x</title>\n";
  HttpAnswer busy = webapi_host::FaultAnswer(503);
  busy.headers.emplace_back("Retry-After", "1");
  HttpAnswer denied = webapi_host::FaultAnswer(401, "wrong credential");
  denied.headers.emplace_back("WWW-Authenticate", "Bearer");
  HttpAnswer allow = webapi_host::FaultAnswer(405);
  allow.headers.emplace_back("Allow", "GET, POST");
  HttpAnswer empty;
  empty.body.clear();
  struct {
    const char* what;
    const HttpAnswer* answer;
    bool no_store;
    bool close;
    bool keep_alive;  // an HTTP/1.0 request's connection that stays open
    bool https = false;
  } cases[] = {
      {"a module's answer", &ok, true, false, false},
      {"a module's answer, last on its connection", &ok, true, true, false},
      {"a module's answer kept alive for HTTP/1.0", &ok, true, false, true},
      {"closing wins over keep-alive", &ok, true, true, true},
      {"a page file", &page, false, false, false},
      {"503 with Retry-After", &busy, true, false, false},
      {"401 with its challenge, closing", &denied, true, true, false},
      {"405 with Allow", &allow, false, false, false},
      {"an empty body", &empty, false, false, false},
      {"a module's answer over HTTPS", &ok, true, false, false, true},
      {"a page file over HTTPS, closing", &page, false, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string head = "left over from the last answer";
    webapi_host::WriteAnswerHead(*c.answer, c.no_store, c.close, &head, c.keep_alive, c.https);
    EXPECT_EQ(LibraryMessage(*c.answer, c.no_store, c.close, c.keep_alive, c.https),
              head + c.answer->body.ToString());
  }
  // Every status the server answers, with its reason phrase.
  for (int status : {200, 400, 401, 404, 405, 413, 414, 415, 431, 500, 501, 503}) {
    SCOPED_TRACE(status);
    HttpAnswer fault = webapi_host::FaultAnswer(status);
    std::string head;
    webapi_host::WriteAnswerHead(fault, false, status >= 400, &head);
    EXPECT_EQ(LibraryMessage(fault, false, status >= 400), head + fault.body.ToString());
  }
}

TEST(AccessLineTest, FieldsInOrder) {
  webapi_host::CallNote none;
  webapi_host::CallNote success{"VORN.TEV.Server.Pair/1/list", "success"};
  webapi_host::CallNote failed{"VORN.TEV.Server.Pair/1/delete", "error 704"};
  struct {
    const char* method;
    const char* peer;
    webapi_host::CallNote note;
    int status;
    std::optional<double> took_ms;
    const char* line;
  } cases[] = {
      {"POST", "127.0.0.1", success, 200, 0.44,
       "access POST 127.0.0.1 VORN.TEV.Server.Pair/1/list -> 200 success 0.4ms"},
      {"GET", "::1", failed, 200, 1234.56,
       "access GET ::1 VORN.TEV.Server.Pair/1/delete -> 200 error 704 1234.6ms"},
      {"GET", "10.0.0.2", none, 401, 0.0, "access GET 10.0.0.2 - -> 401 - 0.0ms"},
      {"-", "-", none, 431, std::nullopt, "access - - - -> 431 - -"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.line, webapi_host::AccessLine(c.method, c.peer, c.note, c.status, c.took_ms));
  }
}

}  // namespace

namespace {

using webapi_host::AnswerText;

// An answer's text in blocks: whatever the pieces appended, the blocks
// hold the same bytes in order, none empty, each at most the largest
// block, growing from the first block's size.
TEST(AnswerTextTest, BlocksHoldTheBytesInOrder) {
  std::string expected;
  AnswerText text;
  EXPECT_TRUE(text.empty());
  EXPECT_TRUE(text.blocks().empty());
  size_t n = 0;
  while (expected.size() < 3 * 1000 * 1000) {
    const std::string piece(1 + (n * 7919) % 70000, static_cast<char>('a' + n % 26));
    if (n % 3 == 0) {
      text.push_back('[');
      expected.push_back('[');
    }
    text += piece;
    expected += piece;
    ++n;
  }
  EXPECT_EQ(expected.size(), text.size());
  EXPECT_EQ(expected, text.ToString());
  ASSERT_FALSE(text.blocks().empty());
  EXPECT_EQ(AnswerText::kFirstBlock, text.blocks().front().capacity());
  size_t at = 0;
  size_t capacity = 0;
  for (const AnswerText::Block& b : text.blocks()) {
    EXPECT_GT(b.size(), 0u);
    EXPECT_LE(b.capacity(), AnswerText::kLargestBlock);
    EXPECT_EQ(0, expected.compare(at, b.size(), b.data(), b.size()));
    at += b.size();
    capacity += b.capacity();
  }
  EXPECT_EQ(capacity, text.capacity());
  // Only the last block may have room left: the text holds at most one
  // block more than its bytes.
  EXPECT_LT(text.capacity() - text.size(), AnswerText::kLargestBlock);
  AnswerText moved = std::move(text);
  EXPECT_EQ(expected, moved.ToString());
  moved.clear();
  EXPECT_EQ(0u, moved.size());
  EXPECT_EQ("", moved.ToString());
  EXPECT_EQ("one piece", AnswerText(std::string("one piece")).ToString());
}

}  // namespace

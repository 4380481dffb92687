#include "xterm/http/plain_answer.h"

#include <gtest/gtest.h>

#include <sstream>

namespace xterm {
namespace {

// The answers that end a connection go out as these bytes exactly: clients
// and proxies read the close, not a length, as the body's end.
TEST(PlainAnswerThenClose, IsTheStatusLineTheTypeTheCloseAndTheText) {
  EXPECT_EQ(PlainAnswerThenClose(http::status::request_header_fields_too_large, "431 Request Header Fields Too Large",
                                 SecurityHeaders::none),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n431 Request Header Fields Too Large");
  EXPECT_EQ(PlainAnswerThenClose(http::status::bad_request, "This port speaks HTTPS.\n", SecurityHeaders::none),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
            "This port speaks HTTPS.\n");
}

// The plain-text headers follow those the caller set first, so an answer
// keeps its header order.
TEST(SetPlainText, AddsTheTypeAndNosniffAfterEarlierHeaders) {
  http::response<http::string_body> response{http::status::forbidden, 11};
  response.set(http::field::date, "Thu, 01 Jan 2026 00:00:00 GMT");
  SetPlainText(response, "Forbidden\n");
  std::ostringstream text;
  text << response.base();
  EXPECT_EQ(text.str(),
            "HTTP/1.1 403 Forbidden\r\nDate: Thu, 01 Jan 2026 00:00:00 GMT\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n\r\n");
  EXPECT_EQ(response.body(), "Forbidden\n");
}

}  // namespace
}  // namespace xterm

/*
 * Builds plain-text answers in two forms: a Beast message, which Respond completes from the
 * request, and raw bytes put together by hand where no request exists.
 */
#include "xterm/http/plain_answer.h"

#include <utility>

#include "xterm/http/respond.h"

namespace xterm {

void SetPlainText(http::response<http::string_body>& response, std::string text) {
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.body() = std::move(text);
}

http::message_generator NotFound(const Request& request, SecurityHeaders headers) {
  http::response<http::string_body> response;
  response.result(http::status::not_found);
  // The body must be set before Respond, which takes Content-Length from it.
  SetPlainText(response, "404 page not found\n");
  return Respond(request, std::move(response), headers);
}

std::string PlainAnswerThenClose(http::status status, std::string_view text, SecurityHeaders headers) {
  std::string answer = "HTTP/1.1 " + std::to_string(static_cast<unsigned>(status)) + " ";
  answer += http::obsolete_reason(status);
  answer += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n";
  // An empty set adds nothing here, and the blank line then directly follows "Connection: close".
  for (const HeaderField& field : SecurityHeaderFields(headers)) {
    answer.append(field.name).append(": ").append(field.value).append("\r\n");
  }
  answer += "\r\n";
  answer += text;
  return answer;
}

}  // namespace xterm

/*
 * Screens a request head in two passes: raw bytes before the parser takes them, then the parsed
 * fields.
 */
#include "xterm/server/request_head.h"

#include <boost/beast/http/rfc7230.hpp>
#include <vector>

#include "xterm/base/ascii.h"

namespace xterm {

bool FoldFinder::Folds(std::string_view bytes) {
  // Stops short of the last byte, whose successor has yet to arrive: "a\r\n" leaves checked_ at 2,
  // so the newline is judged next call.
  for (; !ended_ && checked_ + 1 < bytes.size(); ++checked_) {
    if (bytes[checked_] != '\n') continue;
    const char next = bytes[checked_ + 1];
    if (next == ' ' || next == '\t') return true;
    ended_ = next == '\r';
  }
  return false;
}

std::optional<http::status> RefusedHead(const Request& request) {
  if (request.count(http::field::host) > 1) return http::status::bad_request;
  if (request.count(http::field::transfer_encoding) == 0) return std::nullopt;
  std::vector<std::string_view> codings;
  // Fields of one name sit adjacent, so repeated lines add up.
  for (auto field = request.find(http::field::transfer_encoding);
       field != request.end() && field->name() == http::field::transfer_encoding; ++field) {
    for (const auto& coding : http::token_list(field->value())) codings.emplace_back(coding.data(), coding.size());
  }
  // An empty list also gets 501.
  if (codings.size() == 1 && EqualsIgnoringCase(codings.front(), "chunked")) return std::nullopt;
  return http::status::not_implemented;
}

}  // namespace xterm

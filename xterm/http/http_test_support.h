#pragma once

// Helpers for tests that look at whole HTTP answers as a client sees them.

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/system_error.hpp>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "xterm/http/http_types.h"

namespace xterm::testing {

/// A request as a browser would send it, with a few extra header fields.
inline Request MakeRequest(http::verb method, std::string_view target,
                           std::initializer_list<std::pair<http::field, std::string_view>> fields = {},
                           unsigned version = 11) {
  Request request(method, target, version);
  for (const auto& [field, value] : fields) request.set(field, value);
  return request;
}

/// The bytes an answer puts on the wire.
inline std::string Serialise(http::message_generator answer) {
  std::string bytes;
  while (!answer.is_done()) {
    boost::beast::error_code ec;
    const auto buffers = answer.prepare(ec);
    if (ec) throw boost::system::system_error(ec);
    for (const auto& buffer : buffers) bytes.append(static_cast<const char*>(buffer.data()), buffer.size());
    answer.consume(boost::asio::buffer_size(buffers));
  }
  return bytes;
}

/// Reads an answer back as a client would; `toHead` for an answer to HEAD,
/// which has no body. Throws unless the bytes hold exactly one answer.
inline http::response<http::string_body> ParseAnswer(std::string_view bytes, bool toHead) {
  http::response_parser<http::string_body> parser;
  // A redirect names the request's path percent-encoded, up to three times
  // the 16 KiB head the server reads; browsers take far longer heads.
  parser.header_limit(64 * 1024);
  parser.skip(toHead);
  parser.eager(true);
  boost::beast::error_code ec;
  const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec) throw boost::system::system_error(ec);
  if (!parser.is_done() || used != bytes.size()) throw std::runtime_error("not exactly one answer");
  return parser.release();
}

/// Serialises an answer to `request` and reads it back.
inline http::response<http::string_body> RoundTrip(http::message_generator answer, const Request& request) {
  return ParseAnswer(Serialise(std::move(answer)), request.method() == http::verb::head);
}

}  // namespace xterm::testing

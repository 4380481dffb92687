#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/message_generator.hpp>
#include <boost/beast/http/string_body.hpp>

namespace xterm {

namespace http = boost::beast::http;

/// A request as the server reads it: headers and a (small) body.
using Request = http::request<http::string_body>;

}  // namespace xterm

#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <string>

namespace xterm {

/// The path the metrics are served at.
inline constexpr std::string_view kMetricsPath = "/metrics";

/// Serves the metrics (--metrics) on a listener of their own, apart from
/// every route of the public one: a GET of kMetricsPath gets the text
/// `metrics` gives (Prometheus's text format), anything else 404. One
/// request per connection, read and answered within 2 s; at most 8
/// connections at once, and any more closed as soon as accepted. It
/// takes no login, so it belongs on an address only the scraper reaches.
/// Ends when `acceptor` is closed or fails.
boost::asio::awaitable<void> ServeMetrics(boost::asio::ip::tcp::acceptor& acceptor,
                                          std::function<std::string()> metrics);

}  // namespace xterm

#include "xterm/server/metrics_listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <cstddef>
#include <memory>
#include <utility>

#include "xterm/http/http_types.h"
#include "xterm/http/plain_answer.h"
#include "xterm/http/respond.h"
#include "xterm/server/accept_backoff.h"

namespace xterm {
namespace {

namespace net = boost::asio;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);
// A scraper asks at once; nothing else holds a connection longer.
constexpr auto kExchangeLimit = std::chrono::seconds(2);
// A scraper or two, with room to spare; any more are closed at once, so
// that idle connections here cannot take the descriptors that the public
// port's clients need.
constexpr std::size_t kMostAtOnce = 8;

// One connection's place among those being answered, given back at its end.
class ScrapePlace {
 public:
  explicit ScrapePlace(std::shared_ptr<std::size_t> open) : open_(std::move(open)) { ++*open_; }
  ScrapePlace(ScrapePlace&& other) noexcept = default;
  ScrapePlace& operator=(ScrapePlace&&) = delete;
  ~ScrapePlace() {
    if (open_) --*open_;
  }

 private:
  std::shared_ptr<std::size_t> open_;
};

net::awaitable<void> AnswerScrape(net::ip::tcp::socket socket, std::function<std::string()> metrics,
                                  ScrapePlace) {
  boost::beast::tcp_stream stream(std::move(socket));
  stream.expires_after(kExchangeLimit);
  boost::beast::flat_buffer buffer(16 * 1024);
  Request request;
  auto [ec, n] = co_await http::async_read(stream, buffer, request, kTuple);
  (void)n;
  if (ec) co_return;
  request.keep_alive(false);
  http::message_generator answer = NotFound(request, SecurityHeaders::none);
  if (request.method() == http::verb::get && request.target() == kMetricsPath) {
    http::response<http::string_body> res{http::status::ok, request.version()};
    res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    res.body() = metrics();
    answer = Respond(request, std::move(res), SecurityHeaders::none);
  }
  auto [wec, written] = co_await boost::beast::async_write(stream, std::move(answer), kTuple);
  (void)wec;
  (void)written;
  stream.socket().shutdown(net::ip::tcp::socket::shutdown_send, ec);
}

}  // namespace

net::awaitable<void> ServeMetrics(net::ip::tcp::acceptor& acceptor, std::function<std::string()> metrics) {
  AcceptBackoff backoff;
  net::steady_timer timer(acceptor.get_executor());
  // Counted on this loop, which every answer runs on; shared with them, as
  // they may outlive this frame at a stop.
  const auto open = std::make_shared<std::size_t>(0);
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec == net::error::connection_aborted || ec == net::error::interrupted || ec == net::error::try_again) {
      continue;
    }
    // Out of descriptors, say: the public port's sessions come first.
    if (IsTemporaryAcceptError(ec)) {
      timer.expires_after(backoff.Next());
      auto [tec] = co_await timer.async_wait(kTuple);
      (void)tec;
      continue;
    }
    if (ec) co_return;
    backoff.Reset();
    if (*open >= kMostAtOnce) continue;  // the socket closes here
    net::co_spawn(acceptor.get_executor(), AnswerScrape(std::move(socket), metrics, ScrapePlace(open)),
                  net::detached);
  }
}

}  // namespace xterm

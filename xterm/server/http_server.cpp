#include "xterm/server/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdio>
#include <list>
#include <thread>

#include "xterm/server/accept_backoff.h"
#include "xterm/server/router.h"
#include "xterm/session/websocket_handler.h"

namespace xterm {
namespace {

namespace net = boost::asio;
using net::ip::tcp;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

}  // namespace

void SetSocketOptions(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(net::socket_base::keep_alive(true), ignored);
  const int fd = socket.native_handle();
  const int idle = 15, interval = 15, count = 9;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

namespace {

// The answer to a request that cannot be parsed; the connection then closes.
net::awaitable<void> RejectRequest(tcp::socket& socket, const boost::system::error_code& ec) {
  const bool tooLarge = ec == http::error::header_limit || ec == http::error::body_limit;
  const std::string_view reply =
      tooLarge ? "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
                 "Connection: close\r\n\r\n431 Request Header Fields Too Large"
               : "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                 "Connection: close\r\n\r\n400 Bad Request";
  auto [wec, n] = co_await net::async_write(socket, net::buffer(reply), kTuple);
  (void)wec;
  (void)n;
}

// Answers plain HTTP requests until the connection ends or asks for "/ws";
// then gives that request. Its frame, with the parser and the buffer, is
// gone before a session starts, so a long session keeps none of it.
struct Upgrade {
  Request request;
  std::size_t bufferedBytes;
};
net::awaitable<std::optional<Upgrade>> ServeRequests(tcp::socket& socket, const Routes& routes) {
  boost::beast::flat_buffer buffer;
  while (true) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(1024 * 1024);
    auto [ec, n] = co_await http::async_read(socket, buffer, parser, kTuple);
    (void)n;
    if (ec) {
      const bool peerGone = ec == http::error::end_of_stream || ec == net::error::eof ||
                            ec == net::error::connection_reset || ec == http::error::partial_message;
      if (!peerGone) co_await RejectRequest(socket, ec);
      co_return std::nullopt;
    }
    Request req = parser.release();
    std::optional<http::message_generator> answer = RedirectToCleanPath(req);
    if (!answer && IsWebsocketPath(req)) co_return Upgrade{std::move(req), buffer.size()};
    const bool keepAlive = req.keep_alive();
    if (!answer) answer.emplace(routes.handleStatic(req));
    auto [wec, written] = co_await boost::beast::async_write(socket, std::move(*answer), kTuple);
    (void)written;
    if (wec || !keepAlive) co_return std::nullopt;
  }
}

net::awaitable<void> ServeConnection(tcp::socket socket, const Routes& routes) {
  SetSocketOptions(socket);
  std::optional<Upgrade> upgrade = co_await ServeRequests(socket, routes);
  if (upgrade) {
    co_await HandleWebsocket(std::move(socket), std::move(upgrade->request), upgrade->bufferedBytes);
    co_return;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

net::awaitable<boost::system::error_code> AcceptLoop(tcp::acceptor& acceptor,
                                                     const std::vector<net::any_io_executor>& executors,
                                                     const Routes& routes) {
  AcceptBackoff backoff;
  net::steady_timer timer(acceptor.get_executor());
  size_t next = 0;
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(executors[next], kTuple);
    if (ec == net::error::connection_aborted || ec == net::error::interrupted || ec == net::error::try_again) {
      continue;
    }
    if (IsTemporaryAcceptError(ec)) {
      const auto wait = backoff.Next();
      const std::string line = AcceptRetryLine(std::chrono::system_clock::now(), ec.message(), wait);
      std::fprintf(stderr, "%s\n", line.c_str());
      timer.expires_after(wait);
      auto [tec] = co_await timer.async_wait(kTuple);
      (void)tec;
      continue;
    }
    if (ec) co_return ec;
    backoff.Reset();
    // A session's failure ends that session only.
    net::co_spawn(socket.get_executor(), ServeConnection(std::move(socket), routes), [](std::exception_ptr) {});
    next = (next + 1) % executors.size();
  }
}

}  // namespace

tcp::acceptor Listen(net::io_context& io, unsigned short port, boost::system::error_code& ec) {
  tcp::acceptor acceptor(io);
  for (const tcp protocol : {tcp::v6(), tcp::v4()}) {
    ec = {};
    acceptor.open(protocol, ec);
    if (ec) continue;
    if (protocol == tcp::v6()) acceptor.set_option(net::ip::v6_only(false), ec);
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    const auto any = protocol == tcp::v6() ? net::ip::address(net::ip::address_v6::any())
                                           : net::ip::address(net::ip::address_v4::any());
    acceptor.bind(tcp::endpoint(any, port), ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (!ec) return acceptor;
    const bool noIpv6 = ec == net::error::address_family_not_supported;
    acceptor.close();
    if (!noIpv6) break;
  }
  return acceptor;
}

boost::system::error_code Serve(net::io_context& acceptorLoop, tcp::acceptor& acceptor, const Routes& routes,
                                unsigned threads) {
  // The acceptor's loop serves connections too; the others only serve.
  std::list<net::io_context> others;
  for (unsigned i = 1; i < threads; ++i) others.emplace_back(1);
  std::vector<net::any_io_executor> executors{acceptorLoop.get_executor()};
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  for (auto& loop : others) {
    executors.push_back(loop.get_executor());
    guards.emplace_back(loop.get_executor());
  }
  std::vector<std::jthread> workers;
  for (auto& loop : others) workers.emplace_back([&loop] { loop.run(); });

  boost::system::error_code result;
  net::co_spawn(acceptorLoop, AcceptLoop(acceptor, executors, routes),
                [&](std::exception_ptr, boost::system::error_code ec) {
                  result = ec;
                  for (auto& loop : others) loop.stop();
                  acceptorLoop.stop();
                });
  acceptorLoop.run();
  return result;
}

}  // namespace xterm

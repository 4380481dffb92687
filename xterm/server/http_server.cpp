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
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <algorithm>
#include <array>
#include <cstdio>
#include <list>
#include <optional>
#include <utility>
#include <thread>
#include <variant>

#include "xterm/access/admission.h"
#include "xterm/http/connection.h"
#include "xterm/http/plain_answer.h"
#include "xterm/server/accept_backoff.h"
#include "xterm/server/connection_deadlines.h"
#include "xterm/server/request_head.h"
#include "xterm/server/router.h"
#include "xterm/server/waiting_heads.h"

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

// A short plain answer, after which the connection closes.
net::awaitable<void> AnswerThenClose(Connection& connection, http::status status, SecurityHeaders headers) {
  const std::string reply = PlainAnswerThenClose(
      status, std::to_string(static_cast<unsigned>(status)) + " " + std::string(http::obsolete_reason(status)),
      headers);
  auto [wec, n] = co_await connection.Visit([&](auto& s) { return net::async_write(s, net::buffer(reply), kTuple); });
  (void)wec;
  (void)n;
}

// The answer to a request that cannot be parsed; the connection then closes.
// A client that left, or whose deadline closed its socket, gets none.
net::awaitable<void> RejectRequest(Connection& connection, const boost::system::error_code& ec,
                                   SecurityHeaders headers) {
  const bool peerGone = ec == http::error::end_of_stream || ec == net::error::eof ||
                        ec == net::error::connection_reset || ec == http::error::partial_message;
  if (peerGone || !connection.Socket().is_open()) co_return;
  const bool tooLarge = ec == http::error::header_limit || ec == http::error::body_limit;
  co_await AnswerThenClose(connection,
                           tooLarge ? http::status::request_header_fields_too_large : http::status::bad_request,
                           headers);
}

// Reads a request head into `parser`, as http::async_read_header does, but
// refuses a folded field line with http::error::bad_value.
net::awaitable<boost::system::error_code> ReadHead(Connection& connection, boost::beast::flat_buffer& buffer,
                                                   http::request_parser<http::string_body>& parser) {
  // The parser takes no line before it has seen the next one begin, so what
  // it leaves in the buffer starts with a line already found unfolded.
  FoldFinder folds;
  while (true) {
    if (buffer.size() > 0) {
      if (folds.Folds({static_cast<const char*>(buffer.data().data()), buffer.size()})) {
        co_return http::error::bad_value;
      }
      boost::system::error_code ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      folds.Consumed(used);
      // Done, or failed; the parser stops after the head.
      if (ec != http::error::need_more) co_return ec;
    }
    auto [ec, n] = co_await connection.AsyncReadSome(buffer.prepare(boost::beast::read_size(buffer, 65536)), kTuple);
    buffer.commit(n);
    // Every byte so far went to the parser: an end with none is a client
    // that left between requests, one after some a head cut short.
    if (ec == net::error::eof) co_return parser.got_some() ? http::error::partial_message : http::error::end_of_stream;
    if (ec) co_return ec;
  }
}

// Answers plain HTTP requests until the connection ends or asks for "/ws";
// then gives that request. Its frame, with the parser and the buffer, is
// gone before a session starts, so a long session keeps none of it. Every
// request, the upgrade too, passes the gate on its head alone, before
// anything else acts on it or its body is read.
struct Upgrade {
  Request request;
  std::size_t bufferedBytes;
  std::string user;
  boost::asio::ip::address client;
};
net::awaitable<std::optional<Upgrade>> ServeRequests(Connection& connection, const Routes& routes, const Peer& peer,
                                                     ConnectionDeadlines& deadlines) {
  boost::beast::flat_buffer buffer;
  while (true) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(1024 * 1024);
    if (const boost::system::error_code ec = co_await ReadHead(connection, buffer, parser)) {
      co_await RejectRequest(connection, ec, routes.headers);
      co_return std::nullopt;
    }
    deadlines.HeadRead();
    if (const std::optional<http::status> refused = RefusedHead(parser.get())) {
      co_await AnswerThenClose(connection, *refused, routes.headers);
      co_return std::nullopt;
    }
    // A refusal never waits for a body that was announced: it closes.
    const bool bodyToCome = !parser.is_done();
    std::optional<Request> closing;
    if (bodyToCome) {
      closing.emplace(parser.get());
      closing->keep_alive(false);
    }
    Admission admission = co_await Admit(closing ? *closing : parser.get(), routes.gate, peer);
    if (bodyToCome && !admission.refusal) {
      deadlines.BodyFollows();
      auto [bec, bn] = co_await connection.Visit([&](auto& s) { return http::async_read(s, buffer, parser, kTuple); });
      (void)bn;
      if (bec) {
        co_await RejectRequest(connection, bec, routes.headers);
        co_return std::nullopt;
      }
    }
    Request req = parser.release();
    std::optional<http::message_generator> answer = std::move(admission.refusal);
    if (!answer) answer = RedirectToCleanPath(req, routes.headers);
    if (!answer && !routes.basePath.empty()) answer = EnterBasePath(req, routes.basePath, routes.headers);
    if (!answer && IsWebsocketPath(req)) {
      deadlines.Served();
      co_return Upgrade{std::move(req), buffer.size(), std::move(admission.user), admission.client};
    }
    if (!answer) answer.emplace(routes.handleStatic(req));
    const bool keepAlive = answer->keep_alive();
    deadlines.Answering();
    auto [wec, written] =
        co_await connection.Visit([&](auto& s) { return boost::beast::async_write(s, std::move(*answer), kTuple); });
    (void)written;
    if (wec || !keepAlive) co_return std::nullopt;
    deadlines.Answered();
    // Idle until the next request's first byte, when idling has a deadline
    // of its own; then the head's deadline runs.
    if (deadlines.IdleHasDeadline() && buffer.size() == 0) {
      auto [iec, in] = co_await connection.AsyncReadSome(buffer.prepare(4096), kTuple);
      if (iec) co_return std::nullopt;
      buffer.commit(in);
    }
    deadlines.NextRequest();
  }
}

// Reads what has arrived without waiting, so that a close soon after does
// not turn into a reset that could destroy an answer before the client
// reads it.
template <typename Socket>
void DiscardArrived(Socket& socket) {
  std::array<char, 4096> discard;
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);
  socket.read_some(net::buffer(discard), ignored);
}

// Whether the client opened with a TLS handshake record. Anything else, such
// as plain HTTP sent to a TLS port, gets a short plain answer and a close
// rather than a handshake that never completes.
net::awaitable<bool> OpensWithTls(StreamSocket& socket, SecurityHeaders headers) {
  auto [ec] = co_await socket.async_wait(StreamSocket::wait_read, kTuple);
  if (ec) co_return false;
  std::uint8_t first = 0;
  if (::recv(socket.native_handle(), &first, 1, MSG_PEEK) != 1) co_return false;
  constexpr std::uint8_t kHandshakeRecord = 0x16;
  if (first == kHandshakeRecord) co_return true;
  DiscardArrived(socket);
  const std::string reply = PlainAnswerThenClose(http::status::bad_request, "This port speaks HTTPS.\n", headers);
  auto [wec, n] = co_await net::async_write(socket, net::buffer(reply), kTuple);
  (void)wec;
  (void)n;
  co_return false;
}

// Who a connection just accepted came from: a TCP peer's address, or the
// proxy on the Unix socket, which has none.
Peer PeerOf(const tcp::socket& socket) {
  boost::system::error_code ec;
  return Peer(socket.remote_endpoint(ec).address());
}
Peer PeerOf(const net::local::stream_protocol::socket&) { return Peer::UnixSocket(); }

// The TCP options; the Unix socket takes none.
void SetOptions(tcp::socket& socket) { SetSocketOptions(socket); }
void SetOptions(net::local::stream_protocol::socket&) {}

// Serves one connection on its own loop; from here on a TCP or Unix socket
// is the same StreamSocket.
template <typename Socket>
net::awaitable<void> ServeConnection(Socket socket, Peer peer, const Routes& routes, TlsContextRef tls,
                                     ConnectionLimits limits, WaitingPlace place) {
  SetOptions(socket);
  boost::system::error_code ec;
  Connection connection = tls ? Connection(std::move(socket), *tls) : Connection(std::move(socket));
  ConnectionDeadlines deadlines(connection.Socket(), limits, std::move(place));
  if (tls) {
    if (!co_await OpensWithTls(connection.Socket(), routes.headers)) {
      connection.Socket().shutdown(StreamSocket::shutdown_send, ec);
      co_return;
    }
    auto [hec] = co_await connection.AsyncHandshake(kTuple);
    if (hec) {
      Report(routes.gate.events, TlsFailureEvent{.address = peer.address});
      co_return;
    }
  }
  std::optional<Upgrade> upgrade = co_await ServeRequests(connection, routes, peer, deadlines);
  if (upgrade) {
    // The session goes on as a coroutine of its own, not inside this one,
    // so that this frame, with all that the connection needed for HTTP, is
    // not kept for as long as the session lasts.
    const net::any_io_executor loop = connection.Socket().get_executor();
    net::co_spawn(loop,
                  routes.handleWebsocket(std::move(connection), std::move(upgrade->request), upgrade->bufferedBytes,
                                         std::move(upgrade->user), upgrade->client),
                  [](std::exception_ptr) {});
    co_return;
  }
  // No TLS close_notify: waiting for the peer's would let a vanished client
  // hold the connection; the HTTP framing already marks every end.
  connection.Socket().shutdown(StreamSocket::shutdown_send, ec);
}

// One connection too many from an address, or from all together: over
// plain HTTP a short 503, written without waiting (a fresh socket takes it
// whole); over TLS, where no plain answer can be read, a bare close.
template <typename Socket>
void TurnAway(Socket& socket, bool tls, Refusal why, SecurityHeaders headers) {
  if (tls) return;
  DiscardArrived(socket);
  boost::system::error_code ignored;
  const std::string reply = PlainAnswerThenClose(http::status::service_unavailable,
                                                 why == Refusal::kConnectionsWaiting
                                                     ? "Too many connections are waiting; try again soon.\n"
                                                     : "Too many connections from this address.\n",
                                                 headers);
  socket.write_some(net::buffer(reply), ignored);
  socket.shutdown(Socket::shutdown_send, ignored);
}

template <typename Acceptor>
net::awaitable<boost::system::error_code> AcceptLoop(Acceptor& acceptor,
                                                     const std::vector<net::any_io_executor>& executors,
                                                     const Routes& routes, const TlsContextRef& tls,
                                                     const ConnectionLimits& limits, WaitingHeads& waiting) {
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
    // A closed acceptor (a stop) and any other lasting failure end accepting.
    if (ec) co_return ec;
    backoff.Reset();
    const Peer peer = PeerOf(socket);
    std::variant<WaitingPlace, Refusal> place = waiting.TryEnter(peer.address);
    if (const Refusal* why = std::get_if<Refusal>(&place)) {
      Report(routes.gate.events, RefusalEvent{.refusal = *why, .address = peer.address});
      TurnAway(socket, tls != nullptr, *why, routes.headers);
      continue;
    }
    // A session's failure ends that session only. Each connection keeps the
    // TLS context it started with, whatever a reload puts in place later.
    net::co_spawn(socket.get_executor(),
                  ServeConnection(std::move(socket), peer, routes, tls, limits,
                                  std::get<WaitingPlace>(std::move(place))),
                  [](std::exception_ptr) {});
    next = (next + 1) % executors.size();
  }
}

// Ends every session on every loop, as its client leaving would, and waits
// until their shells have been reaped, or a few seconds at most: a shell
// that ignores the hangup is killed when its loop goes away. Sessions that
// were still upgrading are caught by the later rounds.
net::awaitable<void> EndEverySession(const std::vector<net::any_io_executor>& executors, const Routes& routes) {
  net::steady_timer timer(co_await net::this_coro::executor);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (routes.sessions.Count() > 0 && std::chrono::steady_clock::now() < end) {
    for (const auto& executor : executors) {
      net::post(executor, [executor, &routes] { routes.endSessions(executor); });
    }
    timer.expires_after(std::chrono::milliseconds(20));
    auto [ec] = co_await timer.async_wait(kTuple);
    (void)ec;
  }
}

}  // namespace

bool Listeners::Open() const {
  const auto open = [](const auto& acceptor) { return acceptor.is_open(); };
  return std::ranges::any_of(tcp, open) || std::ranges::any_of(local, open);
}

void Listeners::Close() {
  for (auto& acceptor : tcp) acceptor.close();
  for (auto& acceptor : local) acceptor.close();
}

boost::system::error_code Serve(net::io_context& acceptorLoop, Listeners& listeners, const Routes& routes,
                                unsigned threads, const TlsContextRef& tls, const ConnectionLimits& limits) {
  // Counted where connections are let in, before any loop can post to it.
  WaitingHeads waiting(acceptorLoop.get_executor(), limits.waitingPerAddress, limits.waitingInAll);
  // The acceptor's loop serves connections too; the others only serve.
  std::list<net::io_context> others;
  for (unsigned i = 1; i < threads; ++i) {
    // A loop's reactor (three descriptors) is made now, not at the loop's
    // first connection, so that what an idle server holds stays the same
    // once it has served.
    net::steady_timer made(others.emplace_back(1));
  }
  std::vector<net::any_io_executor> executors{acceptorLoop.get_executor()};
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  for (auto& loop : others) {
    executors.push_back(loop.get_executor());
    guards.emplace_back(loop.get_executor());
  }
  std::vector<std::jthread> workers;
  for (auto& loop : others) workers.emplace_back([&loop] { loop.run(); });

  // The first listening socket that fails ends serving on all of them. One
  // that was closed on purpose is a stop: the sessions end in order first.
  const auto stopLoops = [&] {
    for (auto& loop : others) loop.stop();
    acceptorLoop.stop();
  };
  boost::system::error_code result;
  bool ending = false;
  const auto accept = [&](auto& acceptor) {
    net::co_spawn(acceptorLoop, AcceptLoop(acceptor, executors, routes, tls, limits, waiting),
                  [&](std::exception_ptr, boost::system::error_code ec) {
                    if (std::exchange(ending, true)) return;
                    // Closed before its first accept, it fails with another
                    // error than operation_aborted; closed is what says stop.
                    if (acceptor.is_open()) {
                      result = ec;
                      stopLoops();
                      return;
                    }
                    listeners.Close();
                    net::co_spawn(acceptorLoop, EndEverySession(executors, routes),
                                  [&](std::exception_ptr) { stopLoops(); });
                  });
  };
  for (auto& acceptor : listeners.tcp) accept(acceptor);
  for (auto& acceptor : listeners.local) accept(acceptor);
  acceptorLoop.run();
  // Once every loop has returned, and while all are still alive, the
  // hashing thread drops the checks queued for it, and any other worker
  // ends, so that nothing is handed to a loop that is gone.
  workers.clear();
  if (routes.gate.verifier) routes.gate.verifier->Stop();
  if (routes.stopWorkers) routes.stopWorkers();
  return result;
}

}  // namespace xterm

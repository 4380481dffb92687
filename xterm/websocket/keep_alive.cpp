/*
 * Runs a timer loop beside the message reading that pings the client and gives up on one that
 * stays silent. Each tick compares the reader's count of reads with the last one seen. Stop sets a
 * flag, cuts the wait short and sleeps until the loop's completion handler has run.
 */
#include "xterm/websocket/keep_alive.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace xterm {
namespace {

namespace net = boost::asio;
// Intervals in a row without a word from the client that end its connection.
constexpr int kSilentIntervals = 2;

}  // namespace

KeepAlive::KeepAlive(Connection& connection, FrameWriter& writer, const MessageReader& reader,
                     std::chrono::milliseconds interval)
    : tick_(connection.Socket().get_executor()), ended_(connection.Socket().get_executor()) {
  net::co_spawn(tick_.get_executor(), Run(connection, writer, reader, interval), [this](std::exception_ptr) {
    // Also reached when Run ends with an exception, so Stop does not wait for ever.
    finished_ = true;
    ended_.Wake();
  });
}

net::awaitable<void> KeepAlive::Run(Connection& connection, FrameWriter& writer, const MessageReader& reader,
                                    std::chrono::milliseconds interval) {
  std::uint64_t heard = reader.Heard();
  int silent = 0;
  while (true) {
    tick_.expires_after(interval);
    auto [ec] = co_await tick_.async_wait(net::as_tuple(net::use_awaitable));
    (void)ec;
    if (stopping_) co_return;
    const bool answered = reader.Heard() != heard || !reader.Reading();
    heard = reader.Heard();
    // With an interval of 30 s, a client silent from the start is pinged at 30 s and closed at 60
    // s.
    silent = answered ? 0 : silent + 1;
    if (silent >= kSilentIntervals) break;
    writer.SendPing();
  }
  std::array<char, 125> storage;
  co_await writer.SendControl(Opcode::kClose, ClosePayload(kCloseGoingAway, "no answer to ping", storage));
  boost::system::error_code ignored;
  connection.Socket().shutdown(StreamSocket::shutdown_receive, ignored);
}

net::awaitable<void> KeepAlive::Stop() {
  // Run ignores the timer's error and goes by this flag alone.
  stopping_ = true;
  tick_.cancel();
  while (!finished_) co_await ended_.Sleep();
}

}  // namespace xterm

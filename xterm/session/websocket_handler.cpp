#include "xterm/session/websocket_handler.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/write.hpp>

#include "xterm/pty/shell_process.h"
#include "xterm/session/control_message.h"
#include "xterm/session/handshake.h"
#include "xterm/session/message_reader.h"
#include "xterm/session/utf8_output.h"

namespace xterm {
namespace {

namespace net = boost::asio;
using net::ip::tcp;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// Waits until the master takes input again, or the client is gone (the
// socket reports an error or a hangup). False when the client is gone.
net::awaitable<bool> MasterWritable(net::posix::stream_descriptor& master, tcp::socket& socket) {
  auto [order, masterEc, socketEc] =
      co_await net::experimental::make_parallel_group(
          master.async_wait(net::posix::descriptor_base::wait_write, net::deferred),
          socket.async_wait(tcp::socket::wait_error, net::deferred))
          .async_wait(net::experimental::wait_for_one(), net::use_awaitable);
  (void)masterEc;
  (void)socketEc;
  co_return order[0] == 0;
}

// Writes one input message to the terminal. While the terminal's input
// queue is full the connection is not read, which pushes back on the client;
// a client that leaves meanwhile still ends the session. False then.
net::awaitable<bool> WriteInput(net::posix::stream_descriptor& master, tcp::socket& socket, std::string_view input) {
  while (!input.empty()) {
    boost::system::error_code ec;
    const std::size_t n = master.write_some(net::buffer(input), ec);
    input.remove_prefix(n);
    if (ec == net::error::would_block) {
      const bool clientThere = co_await MasterWritable(master, socket);
      if (!clientThere) co_return false;
    } else if (ec) {
      co_return true;  // a failed write to the terminal is ignored
    }
  }
  co_return true;
}

}  // namespace

net::awaitable<void> PumpOutput(net::posix::stream_descriptor& master, FrameWriter& writer) {
  Utf8Output output;
  while (true) {
    const std::span<char> buffer = output.ReadBuffer();
    auto [ec, n] = co_await master.async_read_some(net::buffer(buffer.data(), buffer.size()), kTuple);
    if (ec || n == 0) co_return;
    const std::string_view message = output.Complete(n);
    if (!message.empty()) co_await writer.SendText(message);
  }
}

net::awaitable<void> HandleWebsocket(tcp::socket socket, Request req, const boost::beast::flat_buffer& buffered) {
  const Upgrader::Verdict verdict = upgrader.Check(req);
  if (verdict.status != http::status::switching_protocols) {
    auto answer = HandshakeError(verdict.status, req.version());
    auto [ec, n] = co_await http::async_write(socket, answer, kTuple);
    (void)ec;
    (void)n;
    co_return;
  }
  // The client must wait for our reply before it speaks WebSocket.
  if (buffered.size() > 0) co_return;
  const std::string reply = SwitchingProtocols(verdict.accept);
  auto [replyEc, replied] = co_await net::async_write(socket, net::buffer(reply), kTuple);
  (void)replied;
  if (replyEc) co_return;

  const auto executor = socket.get_executor();
  ShellProcess shell = LaunchShell(executor);
  FrameWriter writer(socket);

  // The pump runs beside the input loop; teardown waits for it to end.
  bool pumpDone = false;
  net::steady_timer pumpEnded(executor, net::steady_timer::time_point::max());
  net::co_spawn(executor, PumpOutput(shell.master, writer), [&](std::exception_ptr) {
    pumpDone = true;
    pumpEnded.cancel();
  });

  MessageReader reader(socket, writer);
  try {
    while (true) {
      const std::optional<std::string_view> message = co_await reader.Read();
      if (!message) break;
      const ControlAction action = ClassifyMessage(*message);
      if (action.kind == ControlAction::Kind::kResize) {
        shell.Resize(action.cols, action.rows);
      } else if (action.kind == ControlAction::Kind::kInterrupt) {
        shell.Interrupt();
      } else if (action.kind == ControlAction::Kind::kInput) {
        const bool clientThere = co_await WriteInput(shell.master, socket, *message);
        if (!clientThere) break;
      }
    }
  } catch (const std::exception&) {
    // Out of memory for a huge message, say: end this session only.
  }

  shell.Close();
  co_await shell.Wait();
  writer.Shutdown();
  boost::system::error_code ignored;
  socket.close(ignored);
  while (!pumpDone) {
    auto [ec] = co_await pumpEnded.async_wait(kTuple);
    (void)ec;
  }
}

}  // namespace xterm

// Arbitrary bytes from a client that has finished the handshake, read by
// MessageReader through a socket pair. The messages it gives (joined from
// their pieces, each of them bounded) and every frame
// it writes back must match a plain model of the framing rules, and once the
// reading has ended it stays ended.
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_properties.h"
#include "xterm/websocket/frame.h"
#include "xterm/websocket/frame_writer.h"
#include "xterm/websocket/message_reader.h"

namespace {

using fuzz::Require;

namespace net = boost::asio;
using net::ip::tcp;
using xterm::Opcode;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);
/// What the reader under test assembles of a message before it hands on pieces.
constexpr std::size_t kAssembled = 16;

/// One frame the server should write back.
struct Reply {
  Opcode opcode;
  std::string payload;  ///< exact for a pong or an echoed close
  bool protocolError;   ///< a close with 1002 and any short reason
};

/// What the server should do with the input, by the framing rules.
struct Expected {
  std::vector<std::string> messages;
  std::vector<Reply> replies;
};

bool ValidCloseCode(unsigned code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
}

/// Walks the client's frames one by one, as written in the rules, until the
/// input runs out, a close arrives or a rule is broken.
Expected Model(std::span<const std::uint8_t> in) {
  Expected expected;
  std::string message;
  bool open = false;
  std::size_t at = 0;
  const auto protocolError = [&expected] { expected.replies.push_back({Opcode::kClose, {}, true}); };
  while (in.size() - at >= 2) {
    const bool fin = in[at] & 0x80;
    const unsigned rsv = in[at] & 0x70;
    const unsigned opcode = in[at] & 0x0F;
    const bool masked = in[at + 1] & 0x80;
    const unsigned shortLength = in[at + 1] & 0x7F;
    const std::size_t lengthBytes = shortLength == 127 ? 8 : shortLength == 126 ? 2 : 0;
    const std::size_t headerSize = 2 + lengthBytes + (masked ? 4 : 0);
    if (in.size() - at < headerSize) break;
    std::uint64_t length = lengthBytes == 0 ? shortLength : 0;
    for (std::size_t i = 0; i < lengthBytes; ++i) length = length << 8 | in[at + 2 + i];
    const std::uint8_t* mask = &in[at + 2 + lengthBytes];
    at += headerSize;

    const bool data = opcode <= 2;
    const bool control = opcode == 8 || opcode == 9 || opcode == 10;
    if (rsv != 0 || !masked || length >= (std::uint64_t{1} << 63) || (!data && !control) ||
        (opcode == 0 && !open) || ((opcode == 1 || opcode == 2) && open) || (control && (!fin || length > 125))) {
      protocolError();
      break;
    }
    if (in.size() - at < length) break;
    std::string payload(reinterpret_cast<const char*>(&in[at]), static_cast<std::size_t>(length));
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    at += static_cast<std::size_t>(length);

    if (data) {
      message += payload;
      open = !fin;
      if (fin) expected.messages.push_back(std::exchange(message, {}));
    } else if (opcode == 9) {
      expected.replies.push_back({Opcode::kPong, payload, false});
    } else if (opcode == 8) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload.data());
      const bool valid = payload.empty() ||
                         (payload.size() >= 2 && ValidCloseCode(bytes[0] << 8 | bytes[1]) &&
                          xterm::IsValidUtf8({bytes + 2, payload.size() - 2}));
      if (valid) {
        expected.replies.push_back({Opcode::kClose, payload.substr(0, 2), false});
      } else {
        protocolError();
      }
      break;
    }
  }
  return expected;
}

/// Checks the bytes the server wrote: whole unmasked control frames, each
/// the reply the model expects, a close only at the end.
void CheckReplies(std::string_view out, const std::vector<Reply>& replies) {
  for (const Reply& reply : replies) {
    Require(out.size() >= 2, "a reply is missing or cut off");
    const auto b0 = static_cast<std::uint8_t>(out[0]);
    const auto b1 = static_cast<std::uint8_t>(out[1]);
    Require(b0 == (0x80 | static_cast<unsigned>(reply.opcode)), "reply is not the expected final frame");
    Require((b1 & 0x80) == 0, "server frame is masked");
    Require(b1 <= 125, "control reply longer than 125 bytes");
    Require(out.size() >= 2u + b1, "reply payload cut off");
    const std::string_view payload = out.substr(2, b1);
    out.remove_prefix(2 + b1);
    if (!reply.protocolError) {
      Require(payload == reply.payload, "pong or close echo differs from what the client sent");
      continue;
    }
    Require(payload.size() >= 2 && static_cast<std::uint8_t>(payload[0]) == 1002 >> 8 &&
                static_cast<std::uint8_t>(payload[1]) == (1002 & 0xFF),
            "framing violation not answered with 1002");
    Require(payload.size() - 2 <= 123, "close reason longer than 123 bytes");
    Require(xterm::IsValidUtf8({reinterpret_cast<const std::uint8_t*>(payload.data()) + 2, payload.size() - 2}),
            "close reason is not UTF-8");
  }
  Require(out.empty(), "server wrote more than the expected replies");
}

/// Sends the input in pieces of varying size, letting the reader run in
/// between, so that headers and payloads arrive split; then ends the stream.
net::awaitable<void> Send(tcp::socket& client, std::span<const std::uint8_t> in) {
  static constexpr std::size_t kPieces[] = {1, 2, 3, 7, 64, 509, 4096};
  for (std::size_t i = 0; !in.empty(); ++i) {
    const std::size_t n = std::min(in.size(), kPieces[i % std::size(kPieces)]);
    auto [ec, written] = co_await net::async_write(client, net::buffer(in.data(), n), kTuple);
    if (ec) co_return;  // the server has closed its end
    (void)written;
    in = in.subspan(n);
    co_await net::post(client.get_executor(), net::use_awaitable);
  }
  boost::system::error_code ignored;
  client.shutdown(tcp::socket::shutdown_send, ignored);
}

/// Reads everything the server writes, so that its replies never wait.
net::awaitable<void> Drain(tcp::socket& client, std::string& out) {
  char chunk[4096];
  while (true) {
    auto [ec, n] = co_await client.async_read_some(net::buffer(chunk), kTuple);
    out.append(chunk, n);
    if (ec) co_return;
  }
}

void Rethrow(std::exception_ptr error) {
  if (error) std::rethrow_exception(error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  const Expected expected = Model(in);

  int fds[2];
  Require(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "socketpair");
  // One event loop for all runs: making one costs more than a short run.
  static net::io_context io;
  io.restart();
  // The reader only reads and writes, which a stream socket of any family does.
  xterm::Connection server(tcp::socket(io, tcp::v4(), fds[0]));
  tcp::socket client(io, tcp::v4(), fds[1]);

  std::vector<std::string> messages;
  std::string written;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    xterm::FrameWriter writer(server);
    // Small, so that long messages come in pieces, which join to the message.
    xterm::MessageReader reader(server, writer, kAssembled);
    std::string pieces;
    while (const std::optional<xterm::MessagePart> part = co_await reader.Read()) {
      Require(part->whole == (pieces.empty() && part->last && part->bytes.size() <= kAssembled),
              "a message that fits is whole, and only that one");
      Require(part->whole || part->bytes.size() < 128 * 1024, "a piece larger than its bound");
      pieces += part->bytes;
      if (part->last) messages.push_back(std::exchange(pieces, {}));
    }
    const std::optional<xterm::MessagePart> again = co_await reader.Read();
    Require(!again, "a message after the reading ended");
    server.Socket().close();
  }, Rethrow);
  net::co_spawn(io, Send(client, in), Rethrow);
  net::co_spawn(io, Drain(client, written), Rethrow);
  io.run();

  Require(messages == expected.messages, "messages differ from the frames sent");
  CheckReplies(written, expected.replies);
  return 0;
}

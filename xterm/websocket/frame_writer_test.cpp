/*
 * Checks that a ping asked for while a long text is still being written lands between two frames
 * and not inside one. The text is written by a coroutine that stalls on small socket buffers, the
 * ping is requested during the stall, and then the loop finishes the write while a second thread
 * drains the peer. The bytes received are parsed frame by frame to count pings and rebuild the
 * text.
 */
#include "xterm/websocket/frame_writer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <string>
#include <thread>

namespace xterm {
namespace {

namespace net = boost::asio;
using net::ip::tcp;

TEST(FrameWriter, APingAskedForDuringAWriteGoesBetweenFrames) {
  net::io_context loop;
  tcp::acceptor acceptor(loop, {net::ip::address_v4::loopback(), 0});
  tcp::socket peer(loop, tcp::v4());
  // Set before connecting, because TCP fixes its window scaling during the connection set-up.
  peer.set_option(net::socket_base::receive_buffer_size(16 * 1024));
  peer.connect(acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept();
  // Small buffers, so that the text waits for the peer to read it.
  accepted.set_option(net::socket_base::send_buffer_size(16 * 1024));
  Connection connection(std::move(accepted));
  FrameWriter writer(connection);
  const std::string text(1 << 20, 'x');
  bool sent = false;
  net::co_spawn(
      loop,
      [&]() -> net::awaitable<void> {
        co_await writer.SendText(text);
        sent = true;
      },
      net::detached);
  loop.poll();
  ASSERT_FALSE(sent) << "the text did not wait for the peer";
  writer.SendPing();

  // Frames of 1024 bytes with 4-byte headers, and a ping of 2.
  std::string received(text.size() / kMaxFramePayload * (4 + kMaxFramePayload) + 2, '\0');
  // Waits for 1024 * 1028 + 2 = 1052674 bytes, on its own thread because loop.run() occupies this
  // one.
  std::thread reader([&] {
    boost::system::error_code ec;
    net::read(peer, net::buffer(received), ec);
  });
  loop.run();
  reader.join();
  ASSERT_TRUE(sent);

  std::string payload;
  int pings = 0;
  for (std::size_t at = 0; at < received.size();) {
    FrameHeader header;
    const std::size_t size =
        ParseFrameHeader({reinterpret_cast<const std::uint8_t*>(received.data()) + at, received.size() - at}, header);
    ASSERT_GT(size, 0u) << "at byte " << at;
    ASSERT_TRUE(header.opcode == 0x1 || header.opcode == 0x9) << "opcode " << int(header.opcode) << " at " << at;
    pings += header.opcode == 0x9;
    payload.append(received, at + size, header.length);
    at += size + header.length;
  }
  EXPECT_EQ(pings, 1);
  EXPECT_EQ(payload, text);
}

}  // namespace
}  // namespace xterm

#include "xterm/privileged/packet_socket.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

namespace xterm {
namespace {

TEST(PacketSocket, TellsACutOrEmptyPacketFromTheEnd) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd near(pair[0]), far(pair[1]);
  struct Case {
    std::string sent;
    std::string received;
    bool cut;
  };
  const Case cases[] = {
      {std::string(100, 'a'), std::string(100, 'a'), false},
      {std::string(101, 'b'), std::string(100, 'b'), true},
      {std::string(5000, 'c'), std::string(100, 'c'), true},
      {"", "", false},
      {"after", "after", false},
  };
  for (const Case& c : cases) ASSERT_TRUE(SendPacket(far.Get(), c.sent));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent.size());
    const std::optional<Packet> packet = ReceivePacket(near.Get(), 100);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->bytes, c.received);
    EXPECT_EQ(packet->cut, c.cut);
  }
  // Only the other end's close is the end.
  far.Reset();
  EXPECT_FALSE(ReceivePacket(near.Get(), 100));
}

}  // namespace
}  // namespace xterm

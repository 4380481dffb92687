#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "xterm/base/unique_fd.h"

namespace xterm {

/// One packet of a SOCK_SEQPACKET socket with the descriptors it carried.
struct Packet {
  std::string bytes;
  std::vector<UniqueFd> fds;
  /// Longer than asked for, or with more descriptors than fit: what came
  /// is only its start, to be refused, not read.
  bool cut = false;
};

/// Sends `bytes` as one packet with `fds` attached (SCM_RIGHTS), blocking;
/// false when the socket fails.
bool SendPacket(int socket, std::string_view bytes, std::span<const int> fds = {});
/// Waits for the next packet, blocking; nullopt at the peer's end or on a
/// failure only: a packet longer than `most` comes cut, and an empty one
/// empty, so that neither is taken for the end. The descriptors come
/// close-on-exec.
std::optional<Packet> ReceivePacket(int socket, std::size_t most);

}  // namespace xterm

#pragma once

#include <boost/asio/ip/address.hpp>

namespace xterm {

/// Where a connection came from: a TCP peer's address, or the Unix socket,
/// whose peer has no address and is the local proxy in front of the server.
struct Peer {
  /// The TCP peer's address; one fixed address (::) for every connection
  /// over the Unix socket, so that they count as one local client.
  boost::asio::ip::address address;
  /// The connection came over the Unix socket: its peer is as trusted as a
  /// --trusted-proxy, and a login in a proxy's header may be taken from it.
  bool overUnixSocket = false;

  /// A TCP peer; an address converts to one.
  Peer(const boost::asio::ip::address& tcpPeer) : address(tcpPeer) {}
  /// A connection over the Unix socket.
  static Peer UnixSocket() {
    Peer peer(boost::asio::ip::address_v6::any());
    peer.overUnixSocket = true;
    return peer;
  }
};

}  // namespace xterm

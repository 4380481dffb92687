#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "xterm/access/peer.h"
#include "xterm/http/http_types.h"

namespace xterm {

/// One --trusted-proxy: an address, or a network given as ADDR/BITS.
using TrustedProxy = std::variant<boost::asio::ip::network_v4, boost::asio::ip::network_v6>;

/// Reads "ADDR" or "ADDR/BITS" (IPv4 or IPv6). A lone address is the network
/// of that one address; host bits after the prefix are ignored. nullopt
/// when it is neither.
std::optional<TrustedProxy> ParseTrustedProxy(std::string_view text);

/// An IPv4-mapped IPv6 address as the IPv4 address it stands for, so that
/// one client has one form whatever socket it came in on.
boost::asio::ip::address Unmapped(const boost::asio::ip::address& address);

/// What a count of connections takes an address as: an IPv4 address as it
/// is, an IPv6 address by its first `bits` bits, by default its /64, since
/// one host or one customer is given a whole /64 and may send from any of
/// its addresses.
boost::asio::ip::address AddressBlock(const boost::asio::ip::address& address, unsigned short bits = 64);

/// Whether the server takes the word of the peer that sent a request: the
/// proxy on the Unix socket, or a TCP peer that is one of `proxies`.
bool PeerIsTrusted(const Peer& peer, const std::vector<TrustedProxy>& proxies);

/// Who sent `request`: the TCP peer, unless the peer is a trusted proxy or
/// the proxy on the Unix socket; then the rightmost address in
/// X-Forwarded-For that is not a trusted proxy (all its fields taken in
/// order). An entry that is not an address ends the walk at the proxy that
/// added it; a header of trusted proxies only gives the leftmost of them.
/// Over the Unix socket without the header, the peer's fixed address.
boost::asio::ip::address ClientAddress(const Request& request, const Peer& peer,
                                       const std::vector<TrustedProxy>& proxies);

}  // namespace xterm

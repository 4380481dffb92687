/*
 * Opens listening TCP sockets and works out which endpoints to bind. ResolveListenAddress turns a
 * name into endpoints that ListenOn can take one at a time, while Listen needs only a port.
 * Failures come back through the error code, and an opener that fails returns an acceptor that is
 * not open.
 */
#include "xterm/server/listen.h"

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>

namespace xterm {
namespace {

namespace net = boost::asio;
using net::ip::tcp;

}  // namespace

tcp::acceptor Listen(net::io_context& io, unsigned short port, boost::system::error_code& ec) {
  tcp::acceptor acceptor(io);
  // IPv6 goes first because its one socket can take IPv4 too. The IPv4 round runs if the IPv6
  // socket cannot be opened or a later step reports the family as unsupported; another failure,
  // such as a port in use, ends the loop and stays in ec.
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

tcp::acceptor ListenOn(net::io_context& io, const tcp::endpoint& endpoint, boost::system::error_code& ec) {
  tcp::acceptor acceptor(io);
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return acceptor;
  if (endpoint.address().is_v6()) acceptor.set_option(net::ip::v6_only(true), ec);
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) acceptor.close();
  return acceptor;
}

std::vector<tcp::endpoint> ResolveListenAddress(const std::string& name, unsigned short port,
                                                boost::system::error_code& ec) {
  std::vector<tcp::endpoint> endpoints;
  net::io_context io;
  tcp::resolver resolver(io);
  const auto results = resolver.resolve(name, std::to_string(port),
                                        tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return endpoints;
  for (const auto& entry : results) {
    const tcp::endpoint endpoint = entry.endpoint();
    // A resolver may list one address twice, and a second bind to the same endpoint would fail.
    if (std::find(endpoints.begin(), endpoints.end(), endpoint) == endpoints.end()) endpoints.push_back(endpoint);
  }
  if (endpoints.empty()) ec = net::error::host_not_found;
  return endpoints;
}

bool IsLoopback(const net::ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_loopback();
  const net::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

}  // namespace xterm

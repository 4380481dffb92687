#include "xterm/access/client_address.h"

#include <boost/system/error_code.hpp>
#include <string>

#include "xterm/base/ascii.h"

namespace xterm {
namespace {

namespace net = boost::asio;

bool Contains(const TrustedProxy& proxy, const net::ip::address& address) {
  if (const auto* v4 = std::get_if<net::ip::network_v4>(&proxy)) {
    return address.is_v4() && net::ip::network_v4(address.to_v4(), v4->prefix_length()).canonical() == *v4;
  }
  const auto& v6 = std::get<net::ip::network_v6>(proxy);
  return address.is_v6() && net::ip::network_v6(address.to_v6(), v6.prefix_length()).canonical() == v6;
}

bool Trusted(const std::vector<TrustedProxy>& proxies, const net::ip::address& address) {
  for (const TrustedProxy& proxy : proxies) {
    if (Contains(proxy, address)) return true;
  }
  return false;
}

}  // namespace

std::optional<TrustedProxy> ParseTrustedProxy(std::string_view text) {
  boost::system::error_code ec;
  if (text.find('/') == std::string_view::npos) {
    const net::ip::address address = Unmapped(net::ip::make_address(text, ec));
    if (ec) return std::nullopt;
    if (address.is_v4()) return net::ip::network_v4(address.to_v4(), 32);
    return net::ip::network_v6(address.to_v6(), 128);
  }
  // make_network_* take no scope or extra characters, and check the bits.
  const std::string spelled(text);
  if (const net::ip::network_v4 v4 = net::ip::make_network_v4(spelled, ec); !ec) return v4.canonical();
  if (const net::ip::network_v6 v6 = net::ip::make_network_v6(spelled, ec); !ec) return v6.canonical();
  return std::nullopt;
}

net::ip::address Unmapped(const net::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  return address;
}

net::ip::address AddressBlock(const net::ip::address& address, unsigned short bits) {
  const net::ip::address unmapped = Unmapped(address);
  if (unmapped.is_v4()) return unmapped;
  return net::ip::network_v6(unmapped.to_v6(), bits).canonical().address();
}

bool PeerIsTrusted(const Peer& peer, const std::vector<TrustedProxy>& proxies) {
  return peer.overUnixSocket || Trusted(proxies, Unmapped(peer.address));
}

net::ip::address ClientAddress(const Request& request, const Peer& peer, const std::vector<TrustedProxy>& proxies) {
  net::ip::address client = Unmapped(peer.address);
  if (!peer.overUnixSocket && !Trusted(proxies, client)) return client;
  // Every proxy appends the address it got the request from: read from the
  // right, each entry is one hop further away, and the first one that is
  // no trusted proxy is the client.
  std::vector<std::string_view> entries;
  const auto [first, last] = request.equal_range("X-Forwarded-For");
  for (auto field = first; field != last; ++field) {
    std::string_view rest = field->value();
    // An empty field or a trailing comma adds no entry, but two commas in a row add an empty one,
    // which ends the walk below like any other non-address.
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      entries.push_back(TrimBlanks(rest.substr(0, comma)));
      rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    }
  }
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    boost::system::error_code ec;
    const net::ip::address hop = Unmapped(net::ip::make_address(*entry, ec));
    // `client` still holds the last hop that was read, the trusted proxy that passed this entry
    // on.
    if (ec) return client;
    client = hop;
    // Anything further left may have been written by the client itself, so it must not be read.
    if (!Trusted(proxies, client)) return client;
  }
  return client;
}

}  // namespace xterm

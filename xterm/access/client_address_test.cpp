#include "xterm/access/client_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace xterm {
namespace {

namespace ip = boost::asio::ip;

std::vector<TrustedProxy> Proxies(std::initializer_list<const char*> texts) {
  std::vector<TrustedProxy> proxies;
  // value() throws on a text that does not parse, so a typo in a test's list cannot silently
  // shorten it.
  for (const char* text : texts) proxies.push_back(ParseTrustedProxy(text).value());
  return proxies;
}

TEST(ClientAddress, TakesTheRightmostForwardedAddressThatIsNoTrustedProxy) {
  struct Case {
    const char* name;
    const char* peer;
    std::vector<std::string> forwarded;  ///< X-Forwarded-For fields, in order
    const char* client;
  };
  // One lone address, one IPv4 network and one IPv6 network, so that both families and both
  // spellings take part in the walk.
  const std::vector<TrustedProxy> proxies = Proxies({"127.0.0.1", "10.0.0.0/8", "2001:db8:1::/48"});
  const Case cases[] = {
      {"no proxy: the header is ignored", "192.0.2.7", {"198.51.100.1"}, "192.0.2.7"},
      {"not trusted, though next to one", "127.0.0.2", {"198.51.100.1"}, "127.0.0.2"},
      {"trusted, no header", "127.0.0.1", {}, "127.0.0.1"},
      {"one hop", "127.0.0.1", {"198.51.100.1"}, "198.51.100.1"},
      {"what the client wrote is left of the hop", "127.0.0.1", {"203.0.113.9, 198.51.100.1"}, "198.51.100.1"},
      {"trusted hops are skipped", "127.0.0.1", {"203.0.113.9, 198.51.100.1 ,10.2.3.4,  127.0.0.1"},
       "198.51.100.1"},
      {"fields in order", "10.9.9.9", {"203.0.113.9", "198.51.100.2, 10.0.0.1"}, "198.51.100.2"},
      {"only proxies: the leftmost", "127.0.0.1", {"10.0.0.2, 10.0.0.3"}, "10.0.0.2"},
      {"garbage stops at the proxy that added it", "127.0.0.1", {"198.51.100.1, unknown"}, "127.0.0.1"},
      {"garbage further left is not reached", "127.0.0.1", {"nonsense, 198.51.100.1"}, "198.51.100.1"},
      {"garbage behind a second proxy", "127.0.0.1", {"198.51.100.1:4000, 10.0.0.5"}, "10.0.0.5"},
      {"IPv6 peer in a trusted /48", "2001:db8:1:ff::1", {"2001:db8:2::5"}, "2001:db8:2::5"},
      {"IPv6 peer outside it", "2001:db8:2::1", {"198.51.100.1"}, "2001:db8:2::1"},
      {"IPv4-mapped peer and entry", "::ffff:127.0.0.1", {"::ffff:198.51.100.3"}, "198.51.100.3"},
      {"empty header", "127.0.0.1", {""}, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request(http::verb::get, "/", 11);
    // insert keeps the fields separate and in order, as a request through several proxies may
    // carry them.
    for (const std::string& field : c.forwarded) request.insert("X-Forwarded-For", field);
    EXPECT_EQ(ClientAddress(request, ip::make_address(c.peer), proxies), ip::make_address(c.client));
  }
  Request forwarded(http::verb::get, "/", 11);
  forwarded.set("X-Forwarded-For", "198.51.100.1");
  // With no proxies configured even a loopback peer is not believed, and the header changes
  // nothing.
  EXPECT_EQ(ClientAddress(forwarded, ip::make_address("127.0.0.1"), {}), ip::make_address("127.0.0.1"));
}

TEST(ClientAddress, TrustsTheProxyOnTheUnixSocket) {
  struct Case {
    const char* name;
    std::vector<std::string> forwarded;
    const char* client;
  };
  // Holds no loopback address: the local proxy must be trusted for its socket, not for an entry in
  // this list.
  const std::vector<TrustedProxy> proxies = Proxies({"10.0.0.0/8"});
  // The address :: is what Peer::UnixSocket() carries, so it is the answer when the header is
  // missing or its rightmost entry is not an address.
  const Case cases[] = {
      {"no header: one local client", {}, "::"},
      {"the proxy's hop", {"198.51.100.1"}, "198.51.100.1"},
      {"what the client wrote is left of the hop", {"203.0.113.9, 198.51.100.1"}, "198.51.100.1"},
      {"trusted hops behind it are skipped", {"198.51.100.1, 10.1.1.1"}, "198.51.100.1"},
      {"garbage stops at the local proxy", {"unknown"}, "::"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request(http::verb::get, "/", 11);
    for (const std::string& field : c.forwarded) request.insert("X-Forwarded-For", field);
    EXPECT_EQ(ClientAddress(request, Peer::UnixSocket(), proxies), ip::make_address(c.client));
  }
  // Trusted without any --trusted-proxy.
  Request forwarded(http::verb::get, "/", 11);
  forwarded.set("X-Forwarded-For", "198.51.100.1");
  EXPECT_EQ(ClientAddress(forwarded, Peer::UnixSocket(), {}), ip::make_address("198.51.100.1"));
}

TEST(ClientAddress, CountsAnIpv6AddressByItsSlash64) {
  const struct {
    std::string_view address, block;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::"},
      {"2001:db8:1:2::ffff", "2001:db8:1:2::"},
      {"2001:db8:1:3::1", "2001:db8:1:3::"},
      {"::1", "::"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddressBlock(ip::make_address(c.address)), ip::make_address(c.block))
        << c.address;
  }
}

TEST(ClientAddress, ParsesTrustedProxies) {
  const std::pair<const char*, std::optional<TrustedProxy>> cases[] = {
      {"127.0.0.1", ip::make_network_v4("127.0.0.1/32")},
      {"10.1.2.3/8", ip::make_network_v4("10.0.0.0/8")},
      {"0.0.0.0/0", ip::make_network_v4("0.0.0.0/0")},
      {"::1", ip::make_network_v6("::1/128")},
      {"2001:db8::1/32", ip::make_network_v6("2001:db8::/32")},
      {"::ffff:10.0.0.1", ip::make_network_v4("10.0.0.1/32")},
      {"10.0.0.0/33", std::nullopt},
      {"::/129", std::nullopt},
      {"10.0.0.0/", std::nullopt},
      {"10.0.0.0/8/8", std::nullopt},
      {"/8", std::nullopt},
      {"localhost", std::nullopt},
      {"10.0.0.1 ", std::nullopt},
      {"", std::nullopt},
  };
  // Comparing the variants also compares the family and the prefix length, so an IPv4-mapped
  // address kept as IPv6 would fail.
  for (const auto& [text, expected] : cases) EXPECT_EQ(ParseTrustedProxy(text), expected) << text;
}

}  // namespace
}  // namespace xterm

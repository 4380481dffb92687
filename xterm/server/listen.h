#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <string>
#include <vector>

namespace xterm {

/// Binds ":port" on every local address: one dual-stack IPv6 socket, or IPv4
/// where the machine has no IPv6.
boost::asio::ip::tcp::acceptor Listen(boost::asio::io_context& io, unsigned short port,
                                      boost::system::error_code& ec);

/// Binds exactly `endpoint`; an IPv6 one takes no IPv4 connections.
boost::asio::ip::tcp::acceptor ListenOn(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint,
                                        boost::system::error_code& ec);

/// The endpoints that `name` (an IPv4 or IPv6 literal, or a host name) gives
/// with `port`, each once; `localhost` gives both loopback addresses.
std::vector<boost::asio::ip::tcp::endpoint> ResolveListenAddress(const std::string& name, unsigned short port,
                                                                 boost::system::error_code& ec);

/// 127.0.0.0/8, ::1, or an IPv4-mapped loopback address.
bool IsLoopback(const boost::asio::ip::address& address);

}  // namespace xterm

#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <span>
#include <utility>
#include <variant>

namespace xterm {

/// TLS over TCP. Beast's wrapper joins a gather write into one TLS record.
using TlsStream = boost::beast::ssl_stream<boost::asio::ip::tcp::socket>;

/// One client connection: a plain TCP socket, or TLS over one, chosen once
/// at accept. Sessions and the request loop read and write through it
/// without knowing which.
class Connection {
 public:
  explicit Connection(boost::asio::ip::tcp::socket socket) : stream_(std::move(socket)) {}
  Connection(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls)
      : stream_(std::in_place_type<TlsStream>, std::move(socket), tls) {}

  /// The TCP layer: its executor, descriptor, options, cancel and close.
  boost::asio::ip::tcp::socket& Socket() {
    return std::visit([](auto& s) -> boost::asio::ip::tcp::socket& { return Lowest(s); }, stream_);
  }

  /// Calls `f` with the stream itself, for the operations that take any
  /// stream (reads, writes, HTTP). Both arms must give the same type, which
  /// completion tokens like as_tuple(use_awaitable) do.
  template <typename F>
  decltype(auto) Visit(F&& f) {
    return std::visit(std::forward<F>(f), stream_);
  }

  template <typename Buffer, typename Token>
  auto AsyncReadSome(const Buffer& buffer, Token&& token) {
    return Visit([&](auto& s) { return s.async_read_some(buffer, std::forward<Token>(token)); });
  }

  /// The server side of the TLS handshake; only for a TLS connection.
  template <typename Token>
  auto AsyncHandshake(Token&& token) {
    return std::get<TlsStream>(stream_).async_handshake(boost::asio::ssl::stream_base::server,
                                                        std::forward<Token>(token));
  }

  bool Encrypted() const { return std::holds_alternative<TlsStream>(stream_); }

  /// Writes what the socket takes at once, without waiting; only for a
  /// plain connection (OpenSSL cannot take back part of a record).
  std::size_t TryWrite(std::span<const boost::asio::const_buffer> buffers, boost::system::error_code& ec) {
    return std::get<boost::asio::ip::tcp::socket>(stream_).write_some(buffers, ec);
  }

 private:
  static boost::asio::ip::tcp::socket& Lowest(boost::asio::ip::tcp::socket& s) { return s; }
  static boost::asio::ip::tcp::socket& Lowest(TlsStream& s) { return s.next_layer(); }

  std::variant<boost::asio::ip::tcp::socket, TlsStream> stream_;
};

}  // namespace xterm

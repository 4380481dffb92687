#pragma once

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <span>
#include <utility>
#include <variant>

namespace xterm {

/// A client's stream socket, TCP or Unix: a TCP socket moves into one
/// unchanged, and both read and write through the same system calls.
using StreamSocket = boost::asio::generic::stream_protocol::socket;

/// TLS over a socket. Beast's wrapper joins a gather write into one TLS record.
using TlsStream = boost::beast::ssl_stream<StreamSocket>;

/// One client connection: a plain socket, or TLS over one, chosen once at
/// accept. Sessions and the request loop read and write through it without
/// knowing which, nor whether it came over TCP or the Unix socket.
class Connection {
 public:
  explicit Connection(StreamSocket socket) : stream_(std::move(socket)) {}
  Connection(StreamSocket socket, boost::asio::ssl::context& tls)
      : stream_(std::in_place_type<TlsStream>, std::move(socket), tls) {}

  /// The socket: its executor, descriptor, options, cancel and close.
  StreamSocket& Socket() {
    return std::visit([](auto& s) -> StreamSocket& { return Lowest(s); }, stream_);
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
    return std::get<StreamSocket>(stream_).write_some(buffers, ec);
  }

 private:
  static StreamSocket& Lowest(StreamSocket& s) { return s; }
  static StreamSocket& Lowest(TlsStream& s) { return s.next_layer(); }

  std::variant<StreamSocket, TlsStream> stream_;
};

}  // namespace xterm

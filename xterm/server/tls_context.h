#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <variant>

namespace xterm {

/// Where the server's TLS identity comes from.
struct TlsFiles {
  std::string certificate;  ///< PEM, the server's certificate and any chain after it
  std::string key;          ///< PEM private key
  std::string clientCa;     ///< PEM CAs that must sign a client certificate; empty for none
};

/// A server context for TLS 1.2 and 1.3 with OpenSSL's default ciphers, or
/// one line saying which file failed and why.
std::variant<std::unique_ptr<boost::asio::ssl::context>, std::string> LoadTlsContext(const TlsFiles& files);

}  // namespace xterm

#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <variant>

#include "xterm/base/file_contents.h"

namespace xterm {

/// Where the server's TLS identity comes from.
struct TlsFiles {
  std::string certificate;  ///< PEM, the server's certificate and any chain after it
  std::string key;          ///< PEM private key
  std::string clientCa;     ///< PEM CAs that must sign a client certificate; empty for none
};

/// What those files hold, read elsewhere (by the privileged helper, which
/// may read what this process may not).
struct TlsPem {
  FileContents certificate;
  FileContents key;
  FileContents clientCa;  ///< empty when no file is named
};

/// The TLS context for new connections; null for plain HTTP. A reload
/// replaces it on the acceptor's loop, where it is also read, so no lock is
/// needed; each connection holds on to the one it started with.
using TlsContextRef = std::shared_ptr<boost::asio::ssl::context>;

/// A server context for TLS 1.2 and 1.3, or one line saying which file failed
/// and why. TLS 1.2 is offered only ECDHE suites with AEAD ciphers; TLS 1.3
/// keeps OpenSSL's default suites, which all are.
/// OpenSSL reads the files, or takes `pem`, their contents, when given;
/// `files` names them either way.
std::variant<TlsContextRef, std::string> LoadTlsContext(const TlsFiles& files, const TlsPem* pem = nullptr);

}  // namespace xterm

#pragma once

// A certificate made for one test run, the server options that serve it,
// and a client context that trusts it alone.

#include <openssl/ssl.h>

#include <string>
#include <vector>

namespace xterm::stress {

class ThrowawayTls {
 public:
  /// Makes a self-signed P-256 certificate for localhost with the openssl
  /// command in a fresh directory; throws when that fails.
  ThrowawayTls();
  ThrowawayTls(const ThrowawayTls&) = delete;
  ThrowawayTls& operator=(const ThrowawayTls&) = delete;
  /// Frees the context and removes the directory.
  ~ThrowawayTls();

  /// `--tls-cert FILE --tls-key FILE`.
  std::vector<std::string> ServerArgs() const;
  /// Verifies the server's certificate and its name against this one.
  SSL_CTX* Client() const { return client_; }

 private:
  void Discard();

  std::string dir_;
  SSL_CTX* client_ = nullptr;
};

}  // namespace xterm::stress

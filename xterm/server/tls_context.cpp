#include "xterm/server/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <tuple>

namespace xterm {
namespace {

namespace ssl = boost::asio::ssl;

// The TLS 1.2 suites with forward secrecy (ECDHE) and an AEAD cipher, which
// are all that current browsers use; none of CBC's padding oracles, none
// whose past traffic a stolen key would open.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// OpenSSL's reason for the last failure, without its error-queue prefix.
std::string Reason(const boost::system::error_code& ec) {
  const unsigned long code = ::ERR_peek_last_error();
  ::ERR_clear_error();
  if (code == 0) return ec.message();
  const char* reason = ::ERR_reason_error_string(code);
  return reason ? reason : ec.message();
}

// Why `path` cannot be opened for reading, or empty when it can. OpenSSL
// reports a missing file only as a "system lib" failure.
std::string Unreadable(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (!file) return std::strerror(errno);
  std::fclose(file);
  return {};
}

// The subjects of the certificates in `pem`, as SSL_load_client_CA_file
// gives those of a file's; null when there is none.
STACK_OF(X509_NAME)* CaNamesOf(const std::string& pem) {
  BIO* bio = ::BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  STACK_OF(X509_NAME)* names = bio ? sk_X509_NAME_new_null() : nullptr;
  while (X509* certificate = names ? ::PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr) {
    X509_NAME* name = ::X509_NAME_dup(::X509_get_subject_name(certificate));
    if (name && sk_X509_NAME_push(names, name) == 0) ::X509_NAME_free(name);
    ::X509_free(certificate);
  }
  ::BIO_free(bio);
  ::ERR_clear_error();
  if (names && sk_X509_NAME_num(names) == 0) {
    sk_X509_NAME_free(names);
    return nullptr;
  }
  return names;
}

}  // namespace

std::variant<TlsContextRef, std::string> LoadTlsContext(const TlsFiles& files, const TlsPem* pem) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  ::SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  ::SSL_CTX_set_cipher_list(native, kTls12Ciphers);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_compression |
                       ssl::context::single_dh_use);
  const std::tuple<const char*, const std::string*, const FileContents*> named[] = {
      {"certificate", &files.certificate, pem ? &pem->certificate : nullptr},
      {"key", &files.key, pem ? &pem->key : nullptr},
      {"client CA", &files.clientCa, pem ? &pem->clientCa : nullptr}};
  for (const auto& [what, path, contents] : named) {
    if (path->empty()) continue;
    const std::string why = contents ? (contents->error ? std::strerror(contents->error) : "") : Unreadable(*path);
    if (!why.empty()) return "cannot read TLS " + std::string(what) + " " + *path + ": " + why;
  }
  boost::system::error_code ec;
  ::ERR_clear_error();
  if (pem) {
    context->use_certificate_chain(boost::asio::buffer(pem->certificate.bytes), ec);
  } else {
    context->use_certificate_chain_file(files.certificate, ec);
  }
  if (ec) return "cannot load TLS certificate " + files.certificate + ": not a PEM certificate (" + Reason(ec) + ")";
  if (pem) {
    context->use_private_key(boost::asio::buffer(pem->key.bytes), ssl::context::pem, ec);
  } else {
    context->use_private_key_file(files.key, ssl::context::pem, ec);
  }
  // A key of another certificate is refused by the load itself, or else by the check.
  // Asio takes OpenSSL's error code off the queue into `ec`.
  const bool mismatch = ec && ec.category() == boost::asio::error::get_ssl_category() &&
                        ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH;
  if (mismatch || (!ec && ::SSL_CTX_check_private_key(native) != 1)) {
    ::ERR_clear_error();
    return "TLS key " + files.key + " does not match the certificate " + files.certificate;
  }
  if (ec) return "cannot load TLS key " + files.key + ": not a PEM private key (" + Reason(ec) + ")";
  if (!files.clientCa.empty()) {
    if (pem) {
      context->add_certificate_authority(boost::asio::buffer(pem->clientCa.bytes), ec);
    } else {
      context->load_verify_file(files.clientCa, ec);
    }
    if (ec) return "cannot load TLS client CA " + files.clientCa + ": not PEM certificates (" + Reason(ec) + ")";
    // Tells clients which CAs are accepted, so a browser offers the right certificate.
    STACK_OF(X509_NAME)* names = pem ? CaNamesOf(pem->clientCa.bytes) : ::SSL_load_client_CA_file(files.clientCa.c_str());
    if (names) ::SSL_CTX_set_client_CA_list(native, names);
    context->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  }
  return context;
}

}  // namespace xterm

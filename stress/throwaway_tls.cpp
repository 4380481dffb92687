/*
 * Gives a test run its own TLS identity: the constructor has the openssl command write a key and a
 * self-signed certificate into a new directory, then builds a client context whose trust store
 * holds that certificate. ServerArgs hands the same two files to the server, so both ends agree as
 * long as the object lives.
 */
#include "stress/throwaway_tls.h"

#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace xterm::stress {

ThrowawayTls::ThrowawayTls() {
  char dir[] = "/tmp/xterm-stress-tls-XXXXXX";
  if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp");
  dir_ = dir;
  const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost"
                              " -days 1 -keyout " + dir_ + "/key.pem -out " + dir_ + "/cert.pem 2>/dev/null";
  client_ = ::SSL_CTX_new(::TLS_client_method());
  if (std::system(command.c_str()) != 0 || !client_ ||
      ::SSL_CTX_load_verify_locations(client_, (dir_ + "/cert.pem").c_str(), nullptr) != 1) {
    // A constructor that throws never gets its destructor run, so the directory and context must
    // be released here.
    Discard();
    throw std::runtime_error("no throwaway certificate from the openssl command");
  }
  ::SSL_CTX_set_verify(client_, SSL_VERIFY_PEER, nullptr);
  ::X509_VERIFY_PARAM_set1_host(::SSL_CTX_get0_param(client_), "localhost", 0);
}

ThrowawayTls::~ThrowawayTls() { Discard(); }

void ThrowawayTls::Discard() {
  ::SSL_CTX_free(client_);
  client_ = nullptr;
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ignored);
}

std::vector<std::string> ThrowawayTls::ServerArgs() const {
  return {"--tls-cert", dir_ + "/cert.pem", "--tls-key", dir_ + "/key.pem"};
}

}  // namespace xterm::stress

#pragma once

#include <crypt.h>
#include <openssl/evp.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace xterm::testing {

/// The prefixes of the hash kinds a credentials file may hold.
inline constexpr std::string_view kHashPrefixes[] = {"$2b$", "$2y$", "$2a$", "$5$", "$6$", "$y$"};

/// A fresh crypt(3) hash of `password` for the kind that `prefix` names
/// ("$1$" and "_" give refused kinds), at `cost` (bcrypt's log2 rounds,
/// SHA-crypt's rounds), or libxcrypt's default cost for 0.
inline std::string MakeHash(const std::string& prefix, const std::string& password, unsigned long cost = 0) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  crypt_data scratch{};
  const char* hash = crypt_gensalt_rn(prefix.c_str(), cost, nullptr, 0, setting, sizeof setting) != nullptr
                         ? crypt_rn(password.c_str(), setting, &scratch, sizeof scratch)
                         : nullptr;
  if (hash == nullptr || hash[0] == '*') throw std::runtime_error("libxcrypt cannot make a " + prefix + " hash");
  return hash;
}

/// Base64 of `bytes`, with padding.
inline std::string EncodeBase64(std::string_view bytes) {
  std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int size =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  encoded.resize(static_cast<std::size_t>(size));
  return encoded;
}

}  // namespace xterm::testing

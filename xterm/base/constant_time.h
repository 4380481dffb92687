#pragma once

#include <openssl/crypto.h>

#include <string_view>

namespace xterm {

/// Whether `a` and `b` hold the same bytes, in a time that depends on their
/// lengths only, so that comparing a secret tells nothing of where it
/// differs.
inline bool SameBytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace xterm

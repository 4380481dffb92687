#pragma once

// What every fuzz target checks its properties with.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "xterm/base/utf8.h"

namespace fuzz {

/// Aborts, naming the property, when it does not hold: libFuzzer keeps the
/// input that did it.
inline void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

inline bool IsUtf8(std::string_view text) {
  return xterm::IsValidUtf8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace fuzz

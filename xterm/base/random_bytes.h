#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace xterm {

/// Fills `bytes` from the kernel's random source; throws when it fails.
void FillRandom(std::span<std::uint8_t> bytes);

/// `bytes` as lowercase hex digits, two for each.
std::string HexText(std::span<const std::uint8_t> bytes);

}  // namespace xterm

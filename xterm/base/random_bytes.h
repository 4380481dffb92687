#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace xterm {

/// Fills `bytes` from the kernel's random source; throws std::runtime_error
/// when it fails, which it does not once the system has booted.
void FillRandom(std::span<std::uint8_t> bytes);

/// `bytes` as lowercase hex digits, two per byte.
std::string HexOf(std::span<const std::uint8_t> bytes);

}  // namespace xterm

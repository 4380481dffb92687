#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "xterm/base/utf8.h"

namespace xterm {

/// WebSocket frame opcodes.
enum class Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

/// The header of one frame, as a client sends it.
struct FrameHeader {
  bool fin = false;
  std::uint8_t rsv = 0;     ///< the three reserved bits, in place (0x70)
  std::uint8_t opcode = 0;  ///< raw, so unknown opcodes can be reported
  bool masked = false;
  std::uint64_t length = 0;
  std::array<std::uint8_t, 4> mask{};
};

/// The largest header a frame can have.
inline constexpr std::size_t kMaxFrameHeader = 14;

/// Parses the frame header at the start of `data`. Gives the header's size,
/// or 0 when `data` does not hold all of it yet.
std::size_t ParseFrameHeader(std::span<const std::uint8_t> data, FrameHeader& out);

/// Writes the header of a final, unmasked server frame into `out`; gives its
/// size (2, 4 or 10 bytes).
std::size_t EncodeFrameHeader(Opcode opcode, std::uint64_t length, std::uint8_t* out);

/// Unmasks `payload`, whose first byte is byte `offset` of the frame's payload.
void Unmask(std::span<std::uint8_t> payload, const std::array<std::uint8_t, 4>& mask, std::uint64_t offset);

/// Why a client frame breaks the framing rules, given whether a fragmented
/// data message is open; nullptr when it does not.
const char* FrameViolation(const FrameHeader& header, bool messageOpen);

/// Why a close frame's payload is invalid (bad length, status code or a
/// reason that is not UTF-8); nullptr when it is valid.
const char* CloseViolation(std::span<const std::uint8_t> payload);

/// The most payload one output frame carries.
inline constexpr std::size_t kMaxFramePayload = 1024;
/// The most for a client that asked for large messages.
inline constexpr std::size_t kMaxLargeFramePayload = 64 * 1024;

/// The size of the first frame of valid UTF-8 `text`: all of it when it fits
/// in `limit` bytes (at least 4), else the longest start of at most that many
/// bytes that ends between two characters. Never 0 for text that is not
/// empty, even if it is not UTF-8.
std::size_t FirstFrameSize(std::string_view text, std::size_t limit = kMaxFramePayload);

/// The payload of a close frame with `code` and a short `reason`.
std::string_view ClosePayload(std::uint16_t code, std::string_view reason, std::array<char, 125>& storage);

}  // namespace xterm

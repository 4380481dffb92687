/*
 * Reads, writes and checks WebSocket frame headers and close payloads, and cuts outgoing text into
 * frame-sized pieces. On input, ParseFrameHeader fills a FrameHeader, FrameViolation judges it,
 * and Unmask decodes the payload with the header's key; CloseViolation expects bytes that are
 * already unmasked. On output, FirstFrameSize picks a piece's size and EncodeFrameHeader writes
 * the header for it. The functions keep no state between calls, so the caller tracks the payload
 * offset and whether a message is open.
 */
#include "xterm/websocket/frame.h"

#include <algorithm>
#include <cstring>

namespace xterm {
namespace {

bool IsContinuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

std::size_t FirstFrameSize(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  // A character is at most 4 bytes: at most 3 continuation bytes to step back.
  std::size_t size = limit;
  while (size > limit - 3 && IsContinuation(text[size])) --size;
  // With limit 1024 and a three-byte character starting at 1022, `size` steps from 1024 back to
  // 1022. Four continuation bytes in a row cannot be UTF-8, so such text is cut at the limit.
  return IsContinuation(text[size]) ? limit : size;
}

std::size_t ParseFrameHeader(std::span<const std::uint8_t> data, FrameHeader& out) {
  // A result of 0 may leave `out` partly filled; its fields count only after a nonzero result.
  if (data.size() < 2) return 0;
  out.fin = (data[0] & 0x80) != 0;
  out.rsv = data[0] & 0x70;
  out.opcode = data[0] & 0x0F;
  out.masked = (data[1] & 0x80) != 0;
  std::size_t size = 2;
  const std::uint8_t shortLength = data[1] & 0x7F;
  if (shortLength < 126) {
    out.length = shortLength;
  } else {
    const std::size_t bytes = shortLength == 126 ? 2 : 8;
    if (data.size() < size + bytes) return 0;
    out.length = 0;
    // Big-endian: bytes 0x01 0x00 give 256.
    for (std::size_t i = 0; i < bytes; ++i) out.length = out.length << 8 | data[size + i];
    size += bytes;
  }
  if (out.masked) {
    if (data.size() < size + 4) return 0;
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(size), 4, out.mask.begin());
    size += 4;
  }
  return size;
}

std::size_t EncodeFrameHeader(Opcode opcode, std::uint64_t length, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(opcode));
  if (length < 126) {
    out[1] = static_cast<std::uint8_t>(length);
    return 2;
  }
  const std::size_t bytes = length <= 0xFFFF ? 2 : 8;
  out[1] = bytes == 2 ? 126 : 127;
  for (std::size_t i = 0; i < bytes; ++i) out[2 + i] = static_cast<std::uint8_t>(length >> (8 * (bytes - 1 - i)));
  return 2 + bytes;
}

void Unmask(std::span<std::uint8_t> payload, const std::array<std::uint8_t, 4>& mask, std::uint64_t offset) {
  // Rotate the key so that it lines up with byte 0 of `payload`, then XOR
  // eight bytes at a time.
  std::uint8_t key[8];
  // With offset 5, key[0] is mask[1]. Eight is a multiple of the mask's four bytes, so the same
  // key fits every later step.
  for (std::size_t i = 0; i < 8; ++i) key[i] = mask[(offset + i) % 4];
  std::uint64_t wide;
  std::memcpy(&wide, key, 8);
  std::size_t i = 0;
  for (; i + 8 <= payload.size(); i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, payload.data() + i, 8);
    chunk ^= wide;
    std::memcpy(payload.data() + i, &chunk, 8);
  }
  for (; i < payload.size(); ++i) payload[i] ^= key[i % 8];
}

const char* FrameViolation(const FrameHeader& header, bool messageOpen) {
  if (header.rsv != 0) return "reserved bit set";
  if (!header.masked) return "frame not masked";
  if (header.length >> 63) return "frame too long";
  // The enum has a fixed underlying type, so casting an unknown raw opcode is well defined; it
  // matches no case and reaches the last return.
  switch (static_cast<Opcode>(header.opcode)) {
    case Opcode::kContinuation:
      return messageOpen ? nullptr : "continuation with no message open";
    case Opcode::kText:
    case Opcode::kBinary:
      return messageOpen ? "data frame inside a fragmented message" : nullptr;
    case Opcode::kClose:
    case Opcode::kPing:
    case Opcode::kPong:
      if (!header.fin) return "fragmented control frame";
      if (header.length > 125) return "control frame too long";
      return nullptr;
  }
  return "unknown opcode";
}

const char* CloseViolation(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return nullptr;
  if (payload.size() == 1) return "invalid close payload";
  const unsigned code = payload[0] << 8 | payload[1];
  const bool valid = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
                     (code >= 3000 && code <= 4999);
  if (!valid) return "invalid close code";
  if (!IsValidUtf8(payload.subspan(2))) return "invalid close reason";
  return nullptr;
}

std::string_view ClosePayload(std::uint16_t code, std::string_view reason, std::array<char, 125>& storage) {
  storage[0] = static_cast<char>(code >> 8);
  storage[1] = static_cast<char>(code & 0xFF);
  // Two bytes go to the code, so the reason is cut at 123. The result points into `storage`, which
  // must outlive it.
  const std::size_t n = std::min(reason.size(), storage.size() - 2);
  std::copy_n(reason.begin(), n, storage.begin() + 2);
  return {storage.data(), 2 + n};
}


}  // namespace xterm

#include "xterm/base/utf8.h"

#include <cstring>

namespace xterm {

std::size_t AsciiPrefixSize(std::string_view bytes) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080u;
  std::size_t i = 0;
  for (std::uint64_t word; i + sizeof word <= bytes.size(); i += sizeof word) {
    std::memcpy(&word, bytes.data() + i, sizeof word);
    if (word & kHighBits) break;
  }
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  return i;
}

// The lead byte fixes the length and the range of the second byte (which
// rules out overlong forms, surrogates and values past U+10FFFF); later
// bytes are 80..BF.
Utf8Sequence NextUtf8Sequence(std::string_view bytes) {
  using Kind = Utf8Sequence::Kind;
  const auto byte = [&bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {Kind::kCharacter, 1};
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {Kind::kIllFormed, 1};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i == bytes.size()) return {Kind::kCutOff, i};
    if (byte(i) < low || byte(i) > high) return {Kind::kIllFormed, i};
    low = 0x80;
    high = 0xBF;
  }
  return {Kind::kCharacter, length};
}

bool IsValidUtf8(std::span<const std::uint8_t> bytes) {
  std::string_view rest(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  while (!rest.empty()) {
    rest.remove_prefix(AsciiPrefixSize(rest));
    if (rest.empty()) break;
    const Utf8Sequence sequence = NextUtf8Sequence(rest);
    if (sequence.kind != Utf8Sequence::Kind::kCharacter) return false;
    rest.remove_prefix(sequence.size);
  }
  return true;
}

}  // namespace xterm

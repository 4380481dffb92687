#include "xterm/session/utf8_output.h"

#include <algorithm>

namespace xterm {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// What the bytes at one place start with.
enum class Kind {
  kCharacter,  // a whole well-formed character
  kCutOff,     // the start of one, cut off by the end of the bytes
  kIllFormed,  // a maximal ill-formed subpart, to be replaced
};

struct Sequence {
  Kind kind;
  std::size_t size;
};

// Follows the table of well-formed byte sequences: the lead byte fixes the
// length and the range of the second byte (which rules out overlong forms,
// surrogates and values past U+10FFFF); later bytes are 80..BF.
Sequence NextSequence(std::string_view bytes) {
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

}  // namespace

std::string_view Utf8Output::Complete(std::size_t n) {
  char* const begin = buffer_.data() + kMaxHeld - heldSize_;
  std::copy_n(held_.data(), heldSize_, begin);
  const std::string_view bytes(begin, heldSize_ + n);

  std::size_t at = 0;
  std::size_t copied = 0;  // bytes already moved to repaired_
  char* out = nullptr;     // the end of the repaired text, once there is one
  while (at < bytes.size()) {
    const Sequence sequence = NextSequence(bytes.substr(at));
    if (sequence.kind == Kind::kCutOff) break;
    if (sequence.kind == Kind::kIllFormed) {
      if (!repaired_) repaired_ = std::make_unique<char[]>(3 * buffer_.size());
      if (out == nullptr) out = repaired_.get();
      out = std::copy(bytes.begin() + copied, bytes.begin() + at, out);
      out = std::copy(kReplacement.begin(), kReplacement.end(), out);
      copied = at + sequence.size;
    }
    at += sequence.size;
  }

  heldSize_ = bytes.size() - at;
  std::copy(bytes.begin() + at, bytes.end(), held_.data());
  if (out == nullptr) return bytes.substr(0, at);
  out = std::copy(bytes.begin() + copied, bytes.begin() + at, out);
  return {repaired_.get(), static_cast<std::size_t>(out - repaired_.get())};
}

}  // namespace xterm

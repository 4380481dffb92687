/*
 * Turns raw terminal bytes into valid UTF-8 across read boundaries. Complete puts the bytes held
 * from the last read right in front of the new ones, scans them as one run and holds back a
 * cut-off end. The held bytes live in held_, outside the read buffers, so Widen and Narrow may
 * swap buffers after a Complete, but not between a read and its Complete.
 */
#include "xterm/protocol/utf8_output.h"

#include <algorithm>

#include "xterm/base/utf8.h"

namespace xterm {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

using Kind = Utf8Sequence::Kind;

}  // namespace

void Utf8Output::Widen() {
  if (wide_) return;
  wide_ = std::make_unique_for_overwrite<char[]>(kMaxHeld + kWideReadSize);
  repaired_.reset();  // made again at the size that wide reads need
}

void Utf8Output::Narrow() {
  wide_.reset();
  repaired_.reset();
}

std::string_view Utf8Output::Complete(std::size_t n) {
  char* const base = ReadBuffer().data() - kMaxHeld;
  char* const begin = base + kMaxHeld - heldSize_;
  std::copy_n(held_.data(), heldSize_, begin);
  const std::string_view bytes(begin, heldSize_ + n);

  std::size_t at = 0;
  std::size_t copied = 0;  // bytes already moved to repaired_
  char* out = nullptr;     // the end of the repaired text, once there is one
  while (at < bytes.size()) {
    at += AsciiPrefixSize(bytes.substr(at));
    if (at == bytes.size()) break;
    const Utf8Sequence sequence = NextUtf8Sequence(bytes.substr(at));
    if (sequence.kind == Kind::kCutOff) break;
    if (sequence.kind == Kind::kIllFormed) {
      // An ill-formed byte can grow to 3 bytes, so a narrow read needs at most 3 * (3 + 1024) =
      // 3081.
      if (!repaired_) repaired_ = std::make_unique_for_overwrite<char[]>(3 * (kMaxHeld + ReadBuffer().size()));
      if (out == nullptr) out = repaired_.get();
      // For "a", FF, "b", this copies the "a" before the replacement; the "b" follows after the
      // loop.
      out = std::copy(bytes.begin() + copied, bytes.begin() + at, out);
      out = std::copy(kReplacement.begin(), kReplacement.end(), out);
      copied = at + sequence.size;
    }
    at += sequence.size;
  }

  // What is left is a cut-off character or nothing, saved before the next read can overwrite it.
  heldSize_ = bytes.size() - at;
  std::copy(bytes.begin() + at, bytes.end(), held_.data());
  if (out == nullptr) return bytes.substr(0, at);
  out = std::copy(bytes.begin() + copied, bytes.begin() + at, out);
  return {repaired_.get(), static_cast<std::size_t>(out - repaired_.get())};
}

}  // namespace xterm

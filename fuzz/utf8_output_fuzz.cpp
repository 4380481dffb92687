// Arbitrary terminal output, cut into reads of fuzzed sizes, through
// Utf8Output. Each read's text must be valid UTF-8 and exactly what a
// byte-at-a-time decoder (U+FFFD for each maximal ill-formed subpart, an
// unfinished character waiting for the next byte) gives for that read; so
// valid output passes unchanged, whatever the read sizes.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_properties.h"
#include "xterm/protocol/utf8_output.h"
#include "xterm/websocket/frame.h"

namespace {

using fuzz::IsUtf8;
using fuzz::Require;

/// A UTF-8 decoder that takes one byte at a time, written after the
/// decoding algorithm of the Encoding standard: a byte that cannot continue
/// the pending character ends it with U+FFFD and is then looked at afresh.
class ReferenceDecoder {
 public:
  /// Feeds one byte; appends each character it completes, as its bytes, and
  /// U+FFFD for each error.
  void Feed(std::uint8_t byte, std::string& out) {
    if (needed_ == 0) {
      if (byte <= 0x7F) {
        out += static_cast<char>(byte);
        return;
      }
      if (byte >= 0xC2 && byte <= 0xDF) {
        needed_ = 1;
      } else if (byte >= 0xE0 && byte <= 0xEF) {
        if (byte == 0xE0) lower_ = 0xA0;
        if (byte == 0xED) upper_ = 0x9F;
        needed_ = 2;
      } else if (byte >= 0xF0 && byte <= 0xF4) {
        if (byte == 0xF0) lower_ = 0x90;
        if (byte == 0xF4) upper_ = 0x8F;
        needed_ = 3;
      } else {
        out += kReplacement;
        return;
      }
      pending_.assign(1, static_cast<char>(byte));
      return;
    }
    if (byte < lower_ || byte > upper_) {
      Reset();
      out += kReplacement;
      Feed(byte, out);
      return;
    }
    lower_ = 0x80;
    upper_ = 0xBF;
    pending_ += static_cast<char>(byte);
    if (pending_.size() == needed_ + 1) {
      out += pending_;
      Reset();
    }
  }

 private:
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

  void Reset() {
    needed_ = 0;
    lower_ = 0x80;
    upper_ = 0xBF;
    pending_.clear();
  }

  std::size_t needed_ = 0;  ///< continuation bytes the pending character takes
  std::uint8_t lower_ = 0x80, upper_ = 0xBF;  ///< the range of the next byte
  std::string pending_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  xterm::Utf8Output output;
  ReferenceDecoder reference;
  std::string input, sent;
  while (provider.remaining_bytes() > 0) {
    // The size comes from the end of the data, the bytes from the front.
    const std::size_t asked = provider.ConsumeIntegralInRange<std::size_t>(1, xterm::Utf8Output::kReadSize);
    const std::vector<char> read = provider.ConsumeBytes<char>(asked);
    if (read.empty()) break;
    const std::span<char> buffer = output.ReadBuffer();
    Require(buffer.size() >= read.size(), "read buffer smaller than a read");
    std::ranges::copy(read, buffer.begin());

    const std::string_view text = output.Complete(read.size());
    std::string expected;
    for (const char byte : read) reference.Feed(static_cast<std::uint8_t>(byte), expected);
    Require(IsUtf8(text), "output is not valid UTF-8");
    Require(text == expected, "output differs from the reference decoding");
    input.append(read.begin(), read.end());
    sent.append(text);
  }
  if (IsUtf8(input)) Require(sent == input, "valid UTF-8 input was changed");
  return 0;
}

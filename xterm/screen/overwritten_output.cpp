#include "xterm/screen/overwritten_output.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace xterm {

namespace {

// Plain text as far as a terminal's state goes: it writes characters and
// moves the cursor within and down the screen, and changes nothing else.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7F; ++c) plain[c] = true;
  for (int c = 0x80; c < 0x100; ++c) plain[c] = true;
  plain['\r'] = plain['\n'] = plain['\t'] = true;
  return plain;
}();

// Whether the byte at `i` is plain. Bytes from 0x80 are UTF-8, whose C1
// controls (U+0080-U+009F, as C2 80 to C2 9F) are not plain: a table
// lookup for the common case, a look at the neighbour only around C2.
bool Plain(std::string_view output, std::size_t i) {
  const auto c = static_cast<unsigned char>(output[i]);
  if (!kPlainByte[c]) return false;
  if (c == 0xC2) return !(i + 1 < output.size() && static_cast<unsigned char>(output[i + 1]) < 0xA0);
  // A C1 control's second byte goes with its first.
  return !(c >= 0x80 && c < 0xA0 && i > 0 && static_cast<unsigned char>(output[i - 1]) == 0xC2);
}

// Floods are megabytes of text, so the scans look at blocks of bytes at a
// time: a block with no control but CR, LF and tab, no DEL and no C2 is
// plain; any other is looked at byte by byte.
constexpr std::size_t kBlock = 16;
using Block = unsigned char __attribute__((vector_size(kBlock)));

bool SurelyPlain(const char* bytes) {
  Block b;
  std::memcpy(&b, bytes, kBlock);
  const auto odd = ((b < 0x20) & (b != '\r') & (b != '\n') & (b != '\t')) | (b == 0x7F) | (b == 0xC2);
  std::uint64_t lanes[2];
  std::memcpy(lanes, &odd, sizeof lanes);
  return (lanes[0] | lanes[1]) == 0;
}

// The length of the pen sequence at `i`, or 0 when none starts there: SGR
// (`CSI Ps ; ... m`) or EL (`CSI Ps K`). They change how text looks and
// what the cursor's line holds, but no mode and not where the cursor is,
// so coloured lines can be skipped like plain ones.
std::size_t PenSequenceLength(std::string_view output, std::size_t i) {
  if (output.substr(i, 2) != "\x1b[") return 0;
  std::size_t end = i + 2;
  while (end < output.size() && ((output[end] >= '0' && output[end] <= '9') || output[end] == ';' || output[end] == ':')) {
    ++end;
  }
  if (end == output.size() || (output[end] != 'm' && output[end] != 'K')) return 0;
  return end + 1 - i;
}

// How far `output` is plain text and pen sequences.
std::size_t PlainLength(std::string_view output) {
  std::size_t i = 0;
  while (true) {
    while (i + kBlock <= output.size() && SurelyPlain(output.data() + i)) i += kBlock;
    // A block that is not surely plain, or what is left after the last.
    const std::size_t stop = std::min(i + kBlock, output.size());
    while (i < stop) {
      if (Plain(output, i)) {
        ++i;
      } else if (const std::size_t pen = PenSequenceLength(output, i); pen > 0) {
        i += pen;
      } else {
        return i;
      }
    }
    if (i == output.size()) return i;
  }
}

// Where the plain text and pen sequences at the end of `output` start:
// after its last byte that is neither, or 0. A C1 control's second byte
// may pass with a block, and the text then starts at it: it is no CR LF
// either way.
std::size_t PlainSuffixStart(std::string_view output) {
  std::size_t i = output.size();
  while (true) {
    while (i >= kBlock && SurelyPlain(output.data() + i - kBlock)) i -= kBlock;
    // A block that is not surely plain, or what is left before the first.
    const std::size_t stop = i >= kBlock ? i - kBlock : 0;
    for (; i > stop; --i) {
      // A pen sequence's other bytes are plain: they were passed already.
      if (!Plain(output, i - 1) && PenSequenceLength(output, i - 1) == 0) return i;
    }
    if (i == 0) return 0;
  }
}

}  // namespace

std::size_t OverwrittenPrefix(std::string_view output, std::size_t lineFeeds) {
  const std::size_t plain = PlainLength(output);
  // Counts CR LF pairs backwards from the end of the plain text; the cut
  // goes after the one that has `lineFeeds` more behind it.
  std::size_t seen = 0;
  for (std::size_t i = plain; i >= 2; --i) {
    if (output[i - 1] != '\n' || output[i - 2] != '\r') continue;
    if (seen == lineFeeds) return i;
    ++seen;
    --i;
  }
  return 0;
}

std::string PenSequences(std::string_view skipped) {
  std::string pen;
  for (std::size_t at = 0; (at = skipped.find('\x1b', at)) != std::string_view::npos;) {
    const std::size_t length = PenSequenceLength(skipped, at);
    if (length > 0 && skipped[at + length - 1] == 'm') {
      const std::string_view sgr = skipped.substr(at, length);
      // After a reset of the whole pen, what came before counts for nothing.
      if (sgr == "\x1b[m" || sgr == "\x1b[0m") pen.clear();
      pen.append(sgr);
    }
    at += std::max<std::size_t>(length, 1);
  }
  return pen;
}

std::size_t PlainTailStart(std::string_view output) {
  const std::size_t i = PlainSuffixStart(output);
  if (i == 0) return 0;
  const std::size_t line = output.find("\r\n", i);
  return line == std::string_view::npos ? output.size() : line + 2;
}

}  // namespace xterm

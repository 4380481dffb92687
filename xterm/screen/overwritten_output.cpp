#include "xterm/screen/overwritten_output.h"

#include <array>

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

std::size_t PlainLength(std::string_view output) {
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (!Plain(output, i)) return i;
  }
  return output.size();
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

std::size_t PlainTailStart(std::string_view output) {
  std::size_t i = output.size();
  while (i > 0 && Plain(output, i - 1)) --i;
  if (i == 0) return 0;
  const std::size_t line = output.find("\r\n", i);
  return line == std::string_view::npos ? output.size() : line + 2;
}

}  // namespace xterm

#include "xterm/screen/overwritten_output.h"

namespace xterm {

namespace {

// Plain text as far as a terminal's state goes: it writes characters and
// moves the cursor within and down the screen, and changes nothing else.
// Bytes from 0x80 are UTF-8, whose C1 controls (U+0080-U+009F, as C2 80 to
// C2 9F) are not plain.
std::size_t PlainLength(std::string_view output) {
  for (std::size_t i = 0; i < output.size(); ++i) {
    const auto c = static_cast<unsigned char>(output[i]);
    if (c >= 0x20 && c < 0x7F) continue;
    if (c == '\r' || c == '\n' || c == '\t') continue;
    if (c == 0xC2 && i + 1 < output.size() && static_cast<unsigned char>(output[i + 1]) < 0xA0) return i;
    if (c >= 0x80) continue;
    return i;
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

}  // namespace xterm

#include "xterm/base/json_string.h"

#include "xterm/base/utf8.h"

namespace xterm {

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  while (!text.empty()) {
    const Utf8Sequence sequence = NextUtf8Sequence(text);
    if (sequence.kind != Utf8Sequence::Kind::kCharacter) {
      out += "\\ufffd";
    } else if (sequence.size > 1) {
      out.append(text.substr(0, sequence.size));
    } else {
      const auto c = static_cast<unsigned char>(text[0]);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20 || c == 0x7f) {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
      } else {
        out += static_cast<char>(c);
      }
    }
    text.remove_prefix(sequence.size);
  }
  out += '"';
}

}  // namespace xterm

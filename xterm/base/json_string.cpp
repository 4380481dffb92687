#include "xterm/base/json_string.h"

#include "xterm/base/utf8.h"

namespace xterm {

void AppendJsonString(std::string& out, std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  while (!text.empty()) {
    // Printable ASCII, most of a terminal's output, goes over in runs.
    std::size_t plain = 0;
    while (plain < text.size() && text[plain] >= 0x20 && text[plain] < 0x7F && text[plain] != '"' &&
           text[plain] != '\\') {
      ++plain;
    }
    out.append(text.substr(0, plain));
    text.remove_prefix(plain);
    if (text.empty()) break;
    const Utf8Sequence next = NextUtf8Sequence(text);
    const unsigned char c = static_cast<unsigned char>(text[0]);
    if (next.kind != Utf8Sequence::Kind::kCharacter) {
      out += "\xEF\xBF\xBD";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out.append({'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]});
    } else {
      out.append(text.substr(0, next.size));
    }
    text.remove_prefix(next.size);
  }
  out += '"';
}

}  // namespace xterm

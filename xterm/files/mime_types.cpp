#include "xterm/files/mime_types.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "xterm/base/utf8.h"

namespace xterm {

namespace {

// Sorted by extension, lower case.
constexpr std::array<std::pair<std::string_view, std::string_view>, 22> types{{
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
}};
static_assert(std::ranges::is_sorted(types));

// How many bytes a file's type is guessed from, as browsers do.
constexpr std::size_t sniffLength = 512;

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// A control byte that does not occur in text: all but tab, LF, FF and CR.
bool IsBinaryByte(unsigned char c) {
  return (c < 0x20 && c != '\t' && c != '\n' && c != '\f' && c != '\r') || c == 0x7f;
}

// Whether a prefix of a file is UTF-8 text. A sequence cut off by the end of
// the prefix (but not by the end of the file) still counts as text.
bool LooksLikeText(std::string_view data) {
  const std::string_view head = data.substr(0, sniffLength);
  for (std::size_t i = 0; i < head.size();) {
    const auto lead = static_cast<unsigned char>(head[i]);
    if (lead < 0x80) {
      if (IsBinaryByte(lead)) return false;
      ++i;
      continue;
    }
    const Utf8Sequence sequence = NextUtf8Sequence(head.substr(i));
    if (sequence.kind == Utf8Sequence::Kind::kCutOff) return head.size() < data.size();
    if (sequence.kind == Utf8Sequence::Kind::kIllFormed) return false;
    i += sequence.size;
  }
  return true;
}

}  // namespace

std::string_view ContentType(std::string_view name, std::string_view data) {
  const std::string_view base = name.substr(name.rfind('/') + 1);
  const std::size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string extension = Lower(base.substr(dot));
    const auto found = std::ranges::lower_bound(types, std::string_view(extension), {},
                                                &std::pair<std::string_view, std::string_view>::first);
    if (found != types.end() && found->first == extension) return found->second;
  }
  return LooksLikeText(data) ? "text/plain; charset=utf-8" : "application/octet-stream";
}

}  // namespace xterm

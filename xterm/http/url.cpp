#include "xterm/http/url.h"

#include <algorithm>
#include <vector>

#include "xterm/base/ascii.h"

namespace xterm {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Unreserved characters plus the sub-delimiters a path may hold as they are;
// '?' and '#' must be escaped or they would end the path.
bool KeptInPath(char c) {
  // '%' is not in the set, so a name that is already escaped gets escaped again: "%20" becomes
  // "%2520".
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos;
}

// Escapes as %XX every byte that `keep` does not accept.
template <class Keep>
std::string EscapeBytes(std::string_view text, Keep keep) {
  static constexpr std::string_view hex = "0123456789ABCDEF";
  std::string escaped;
  for (const char c : text) {
    // Where char is signed, a byte such as 0xC3 is negative and would index outside `hex`; as
    // unsigned it gives 12 and 3, hence "%C3".
    const auto byte = static_cast<unsigned char>(c);
    if (keep(c)) {
      escaped += c;
    } else {
      escaped.append({'%', hex[byte >> 4], hex[byte & 15]});
    }
  }
  return escaped;
}

}  // namespace

Target SplitTarget(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (EqualsIgnoringCase(target.substr(0, scheme.size()), scheme)) {
      target.remove_prefix(scheme.size());
      target.remove_prefix(std::min(target.find_first_of("/?"), target.size()));
      break;
    }
  }
  const std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return {target, {}};
  return {target.substr(0, mark), target.substr(mark + 1)};
}

// Keeps a stack of segments that ".." pops: "/a/./b//../c/" pushes a and b, pops b, pushes c and
// gives "/a/c/".
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  for (std::string_view rest = path; !rest.empty();) {
    const std::size_t slash = std::min(rest.find('/'), rest.size());
    const std::string_view segment = rest.substr(0, slash);
    rest.remove_prefix(std::min(slash + 1, rest.size()));
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
  }
  std::string clean;
  for (std::string_view segment : segments) clean.append("/").append(segment);
  if (clean.empty() || path.ends_with('/')) clean += '/';
  return clean;
}

std::optional<std::string> DecodePercent(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    // Both digits must lie inside the text: in "/a%4" the '%' is at 2 and the size is 4, so the
    // escape is cut short.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // The result is not scanned again, so "%2541" decodes to "%41" and not to "A".
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return decoded;
}

std::string EscapePath(std::string_view name) { return EscapeBytes(name, KeptInPath); }

std::string EscapeLocation(std::string_view text) {
  return EscapeBytes(text, [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '\\'; });
}

std::string EscapeHtml(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&#34;"; break;
      case '\'': escaped += "&#39;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

}  // namespace xterm

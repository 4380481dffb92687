#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace xterm {

/// Whether `a` and `b` are equal but for the case of ASCII letters, as
/// HTTP compares names, schemes and tokens. (Beast's iequals, in Boost 1.81,
/// reads a byte past both when they differ in case.)
inline bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

/// `s` without the `blanks` at either end.
inline std::string_view TrimBlanks(std::string_view s, std::string_view blanks = " \t") {
  const std::size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

/// Whether `c` is an ASCII control character: C0 or DEL.
inline bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

/// `text` fit for a one-line message: its first 64 bytes, with control
/// characters shown as '?'.
inline std::string Shown(std::string_view text) {
  std::string shown(text.substr(0, 64));
  std::replace_if(shown.begin(), shown.end(), IsControl, '?');
  return shown;
}

}  // namespace xterm

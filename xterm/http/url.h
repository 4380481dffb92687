#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace xterm {

/// A request target split at its first '?': the raw (still escaped) path and
/// the raw query, which is empty when there is none.
struct Target {
  std::string_view path;
  std::string_view query;
};

/// Splits a request target; an absolute-form target ("http://host/p") keeps
/// only its path.
Target SplitTarget(std::string_view target);

/// Calls `visit` with each '&'-separated parameter of a raw query, as it
/// stands (still escaped, empty ones too), in order.
template <typename Visit>
void ForEachParameter(std::string_view query, Visit&& visit) {
  while (true) {
    const std::size_t end = query.find('&');
    visit(query.substr(0, end));
    if (end == std::string_view::npos) return;
    query.remove_prefix(end + 1);
  }
}

/// The lexically cleaned form of a URL path: repeated "/" collapsed, "."
/// segments dropped, ".." resolved without climbing above the root, a trailing
/// "/" kept, and "/" for an empty path.
std::string CleanPath(std::string_view path);

/// Decodes %XX escapes; nothing when an escape is malformed.
std::optional<std::string> DecodePercent(std::string_view text);

/// Escapes a name for use as a URL path: everything but letters, digits and
/// -_.~$&+,/:;=@ becomes %XX.
std::string EscapePath(std::string_view name);

/// Escapes the bytes outside ASCII, and '\', as %XX, as a Location header
/// needs: a browser reads a '\' in a URL's path as '/', so that "/\host"
/// would send it to another site.
std::string EscapeLocation(std::string_view text);

/// Escapes & < > " ' for HTML text and attribute values.
std::string EscapeHtml(std::string_view text);

}  // namespace xterm

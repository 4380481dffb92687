/*
 * Checks a path prefix and rewrites HTML so that its absolute links lead under it. BasePathFault
 * judges the text as given, and TrimBasePath gives the form in use. MoveUnderBasePath scans a
 * document once, asking ValueStart at each position whether a src or href begins there.
 * PrefixedTree applies that to each document of a tree and keeps the results, which its file list
 * then views.
 */
#include "xterm/files/base_path.h"

#include <cstddef>

#include "xterm/base/ascii.h"
#include "xterm/http/url.h"

namespace xterm {
namespace {

bool IsDocument(std::string_view path) { return path.ends_with(".html"); }

bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

/// Where the value of an attribute named at `at` starts, past "=", blanks and
/// an opening quote; npos when `at` starts no attribute named `name`.
std::size_t ValueStart(std::string_view html, std::size_t at, std::string_view name) {
  // The blank before the name keeps "data-src" and "xhref" from matching; it also means that a
  // match at position 0 is impossible.
  if (at == 0 || !IsHtmlSpace(html[at - 1]) || !EqualsIgnoringCase(html.substr(at, name.size()), name)) {
    return std::string_view::npos;
  }
  std::size_t i = at + name.size();
  while (i < html.size() && IsHtmlSpace(html[i])) ++i;
  // Rules out longer names: in "srcset" the character after "src" is "s", not "=".
  if (i == html.size() || html[i] != '=') return std::string_view::npos;
  ++i;
  while (i < html.size() && IsHtmlSpace(html[i])) ++i;
  if (i < html.size() && (html[i] == '"' || html[i] == '\'')) ++i;
  return i;
}

}  // namespace

std::optional<std::string> BasePathFault(std::string_view text) {
  if (!text.starts_with('/')) return "does not start with /";
  for (const char c : text) {
    if (IsControl(c) || c == ' ') return "holds a space or a control character";
    if (c == '?' || c == '#') return "holds a query or a fragment (? or #)";
    if (c == '\\') return "holds a \\";
  }
  // One trailing "/" is dropped first, so "/term/" has no empty last segment, while "//" becomes
  // "/" and is refused for its empty one.
  std::string_view rest = TrimBasePath(text);
  while (!rest.empty()) {
    // The rest starts with "/" on every round: the text does, and each segment removed ends just
    // before the next one.
    rest.remove_prefix(1);
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.empty()) return "holds an empty segment (//)";
    if (segment == "." || segment == "..") return "holds a . or .. segment";
    rest.remove_prefix(segment.size());
  }
  return std::nullopt;
}

std::string_view TrimBasePath(std::string_view text) {
  if (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

std::string MoveUnderBasePath(std::string_view html, std::string_view prefix) {
  const std::string inserted = EscapeHtml(EscapePath(prefix));
  std::string moved;
  // Room for four insertions without growing; more of them still work.
  moved.reserve(html.size() + 4 * inserted.size());
  std::size_t copied = 0;
  for (std::size_t at = 0; at < html.size(); ++at) {
    std::size_t value = ValueStart(html, at, "src");
    if (value == std::string_view::npos) value = ValueStart(html, at, "href");
    // "//host/x" names another host, which stays as it is.
    if (value == std::string_view::npos || html.substr(value, 1) != "/" || html.substr(value, 2) == "//") continue;
    // Copies everything since the last insertion, up to but not including the value's "/", then
    // adds the prefix, which ends without one.
    moved.append(html.substr(copied, value - copied)).append(inserted);
    copied = value;
    // Goes on after the value's "/", since the loop adds one.
    at = value;
  }
  moved.append(html.substr(copied));
  return moved;
}

PrefixedTree::PrefixedTree(FileTree tree, std::string_view prefix) : files_(tree.begin(), tree.end()) {
  // Every document is written before any view of one is taken, so that no
  // string moves under a view.
  for (const StoredFile& file : files_) {
    if (IsDocument(file.path)) documents_.push_back(MoveUnderBasePath(file.data, prefix));
  }
  auto document = documents_.begin();
  for (StoredFile& file : files_) {
    // Walks the files in the same order as the first loop, so each document meets its own text.
    // The new StoredFile leaves gzip and brotli at their empty defaults.
    if (IsDocument(file.path)) file = {.path = file.path, .data = *document++};
  }
}

}  // namespace xterm

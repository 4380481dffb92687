#pragma once

#include <cstddef>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "xterm/http/http_types.h"

namespace xterm {

/// The most arguments a "/ws" query may add to the program, and the most
/// bytes each may hold once decoded.
inline constexpr std::size_t kMostUrlArguments = 16;
inline constexpr std::size_t kLongestUrlArgument = 256;

/// The values of the "arg" parameters of a "/ws" query ("arg=a&arg=b"),
/// percent-decoded, in order; a bare "arg" is an empty one. Nullopt when the
/// query must be refused: more than kMostUrlArguments of them, one longer
/// than kLongestUrlArgument, a malformed escape, or a control character
/// (NUL and the rest of C0, DEL, or C1 written in UTF-8), which a program
/// that prints its arguments would pass on to the terminal; or, with
/// `allowed`, a value that the expression does not match whole (or whose
/// match gives up, as on too deep a backtrack).
std::optional<std::vector<std::string>> UrlArguments(std::string_view query, const std::regex* allowed = nullptr);

/// Whether the browser says that the user asked for this request's document
/// directly, by its address, a bookmark or a reload (Sec-Fetch-Site none),
/// or that this origin's own page did (same-origin), as a top-level page
/// (Sec-Fetch-Dest document). Anything else (a link or a form of another
/// site, a frame, or no word at all from a browser that sends no Fetch
/// Metadata) is not: such a page shows its arguments and waits for Enter
/// before it passes them on.
bool OpenedDirectly(const Request& request);

}  // namespace xterm

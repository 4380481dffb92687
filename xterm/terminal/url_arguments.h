#pragma once

#include <cstddef>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace xterm

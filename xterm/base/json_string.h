#pragma once

#include <string>
#include <string_view>

namespace xterm {

/// Appends `text` to `out` as a quoted JSON string: quotes, backslashes and
/// control characters (C0 and DEL) escaped, other UTF-8 kept as it is, and
/// bytes that are not UTF-8 replaced by U+FFFD, so the result always parses.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace xterm

#pragma once

#include <string>
#include <string_view>

namespace xterm {

/// Appends `text` to `out` as a JSON string, quotes included: `"` and `\`
/// escaped, control characters and DEL as \u00XX, and every byte that is
/// not part of well-formed UTF-8 as U+FFFD, so that the result is valid
/// JSON whatever the bytes (a user name from a header may hold anything).
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace xterm

#pragma once

#include <string_view>

namespace xterm {

/// The Content-Type for a file: from its name's extension, or, for an unknown
/// extension, "text/plain; charset=utf-8" when its first bytes read as UTF-8
/// text and "application/octet-stream" otherwise.
std::string_view ContentType(std::string_view name, std::string_view data);

}  // namespace xterm

#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "xterm/http/http_types.h"

namespace xterm {

/// Whether the request head at the start of `bytes` (whole or not yet)
/// has a line that begins with a space or a tab: an obsolete folded field,
/// which the parser would quietly join to the field before. Looks from
/// `checked` on, the bytes before having been looked at by an earlier call
/// on the same head, and moves it to where the next call goes on; stops at
/// the head's end, since what follows is not the head's.
bool FoldsALine(std::string_view bytes, std::size_t& checked);

/// What a head that parsed must still be refused with, where two readers
/// could take it for different requests: 400 for a second Host, which could
/// name one server to a proxy and another here, and 501 for any transfer
/// coding but chunked alone, by which the body's end could not be told, so
/// that its bytes would be read as the next request. Nothing for the rest.
std::optional<http::status> RefusedHead(const Request& request);

}  // namespace xterm

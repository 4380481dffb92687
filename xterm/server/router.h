#pragma once

#include <optional>

#include "xterm/server/http_types.h"

namespace xterm {

std::optional<http::message_generator> RedirectToCleanPath(const Request& req);
bool IsWebsocketPath(const Request& req);

}  // namespace xterm

#include "xterm/server/router.h"

namespace xterm {

std::optional<http::message_generator> RedirectToCleanPath(const Request&) { return std::nullopt; }
bool IsWebsocketPath(const Request& req) { return req.target() == "/ws"; }

}  // namespace xterm

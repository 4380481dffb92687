#include "xterm/server/router.h"

#include <string>

#include "xterm/http/respond.h"
#include "xterm/http/url.h"

namespace xterm {

std::optional<http::message_generator> RedirectToCleanPath(const Request& request, SecurityHeaders headers) {
  const Target target = SplitTarget(request.target());
  std::string location = CleanPath(target.path);
  if (location == target.path) return std::nullopt;
  if (!target.query.empty()) location.append("?").append(target.query);
  location = EscapeNonAscii(location);

  http::response<http::string_body> response(http::status::moved_permanently, request.version());
  response.set(http::field::location, location);
  const http::verb method = request.method();
  if (method == http::verb::get || method == http::verb::head) {
    response.set(http::field::content_type, "text/html; charset=utf-8");
    // A HEAD answer announces this body's length without sending it.
    response.body() = "<a href=\"" + EscapeHtml(location) + "\">Moved Permanently</a>.\n\n";
  }
  return Respond(request, std::move(response), headers);
}

bool IsWebsocketPath(const Request& request) { return SplitTarget(request.target()).path == "/ws"; }

}  // namespace xterm

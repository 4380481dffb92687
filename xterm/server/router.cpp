#include "xterm/server/router.h"

#include <string>

#include "xterm/http/plain_answer.h"
#include "xterm/http/respond.h"
#include "xterm/http/url.h"

namespace xterm {

namespace {

/// A 301 to the absolute path `location` (escaped, or ASCII) with `query`.
http::message_generator Redirect(const Request& request, std::string location, std::string_view query,
                                 SecurityHeaders headers) {
  if (!query.empty()) location.append("?").append(query);
  location = EscapeLocation(location);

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

/// What of the raw path `path` lies below `prefix`: "" for the prefix
/// itself, else from the "/" after it; nothing when it is not below it.
std::optional<std::string_view> PathBelow(std::string_view path, std::string_view prefix) {
  // Each round takes one "/" and one segment off both sides. With prefix "/a/b", the path
  // "/a/%62/ws" matches "a", then "%62" decoded to "b", and leaves "/ws"; "/ab" fails against "/a"
  // because whole segments are compared. A prefix ending in "/" would demand an empty segment and
  // refuse "/a/b/ws".
  while (!prefix.empty()) {
    if (!path.starts_with('/')) return std::nullopt;
    path.remove_prefix(1);
    prefix.remove_prefix(1);
    const std::string_view wanted = prefix.substr(0, prefix.find('/'));
    const std::string_view raw = path.substr(0, path.find('/'));
    if (DecodePercent(raw) != wanted) return std::nullopt;
    prefix.remove_prefix(wanted.size());
    // The raw segment can be longer than the decoded one, 3 bytes for "%62" against 1 for "b", so
    // each side drops its own length.
    path.remove_prefix(raw.size());
  }
  return path;
}

}  // namespace

std::optional<http::message_generator> RedirectToCleanPath(const Request& request, SecurityHeaders headers) {
  const Target target = SplitTarget(request.target());
  std::string location = CleanPath(target.path);
  if (location == target.path) return std::nullopt;
  return Redirect(request, std::move(location), target.query, headers);
}

std::optional<http::message_generator> EnterBasePath(Request& request, std::string_view prefix,
                                                     SecurityHeaders headers) {
  const Target target = SplitTarget(request.target());
  const std::optional<std::string_view> below = PathBelow(target.path, prefix);
  if (!below) return NotFound(request, headers);
  if (below->empty()) return Redirect(request, std::string(target.path) + "/", target.query, headers);
  // Built as a separate string because the pieces may still point into the target that is about to
  // be replaced.
  std::string inside(*below);
  if (!target.query.empty()) inside.append("?").append(target.query);
  request.target(inside);
  return std::nullopt;
}

bool IsWebsocketPath(const Request& request) { return SplitTarget(request.target()).path == "/ws"; }

}  // namespace xterm

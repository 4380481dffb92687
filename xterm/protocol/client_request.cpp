#include "xterm/protocol/client_request.h"

#include "xterm/http/url.h"
#include "xterm/protocol/url_arguments.h"
#include "xterm/websocket/handshake.h"

namespace xterm {

ClientRequest ReadClientRequest(const Request& req, const RequestRules& rules) {
  ClientRequest asked;
  const std::string_view query = SplitTarget(req.target()).query;
  ForEachParameter(query, [&](std::string_view parameter) {
    if (parameter == "flow=1") asked.output.acks = true;
    if (parameter == "large=1") asked.output.messageLimit = kMaxLargeFramePayload;
    if (parameter == "output=binary") asked.output.binary = true;
    if (parameter == "info=1") asked.notices = true;
    if (parameter == "control=binary") asked.binaryControl = true;
  });
  if (rules.sessionsKept) asked.session = AskedSession(req, rules.instance);
  ForEachProtocol(req, [&](std::string_view protocol) { asked.offersSessionProtocol |= protocol == kSessionProtocol; });
  if (rules.urlArguments) asked.arguments = UrlArguments(query, rules.allowedArguments);
  return asked;
}

}  // namespace xterm

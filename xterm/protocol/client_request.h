#pragma once

#include <cstddef>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "xterm/http/http_types.h"
#include "xterm/protocol/session_token.h"
#include "xterm/websocket/frame.h"

namespace xterm {

/// What a client asked of its output.
struct OutputTerms {
  /// Flow control, "flow=1": the client acknowledges what it processed.
  bool acks = false;
  /// The most one output message carries: kMaxLargeFramePayload for
  /// "large=1", else kMaxFramePayload.
  std::size_t messageLimit = kMaxFramePayload;
  /// "output=binary": output goes as the terminal's bytes in binary frames,
  /// cut anywhere, and the server's own messages go in text frames.
  bool binary = false;
};

/// How the server reads a /ws request: the name in front of its tokens, and
/// whether it takes the program's arguments from the query (only matching
/// `allowedArguments` whole, when there is an expression).
struct RequestRules {
  bool sessionsKept = false;
  std::string_view instance = {};
  bool urlArguments = false;
  const std::regex* allowedArguments = nullptr;
};

/// Everything a client asks in its /ws request, read in this one place.
/// Query parameters match exactly ("flow=1", not "flow=10" or "FLOW=1").
struct ClientRequest {
  OutputTerms output;
  /// "info=1": the client is told how its terminal is served and how a
  /// program given in place of the shell ended.
  bool notices = false;
  /// "control=binary": the client's control messages come in binary frames,
  /// and every text frame is input, whatever it holds.
  bool binaryControl = false;
  /// The kept session asked for (see AskedSession); nothing unless sessions
  /// are kept.
  SessionRequest session;
  /// The client offers kSessionProtocol, which the 101 must then name: a
  /// browser fails a connection whose offered subprotocols all go unnamed.
  bool offersSessionProtocol = false;
  /// The program's arguments from the query's "arg" values (see
  /// UrlArguments): none unless the rules take them, nullopt when refused.
  std::optional<std::vector<std::string>> arguments = std::vector<std::string>{};
};

ClientRequest ReadClientRequest(const Request& req, const RequestRules& rules);

}  // namespace xterm

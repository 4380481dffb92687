#include "xterm/ws_route/websocket_handler.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/write.hpp>

#include "xterm/protocol/client_request.h"
#include "xterm/protocol/server_messages.h"
#include "xterm/session/session_ticket.h"
#include "xterm/session/loop_sessions.h"
#include "xterm/session/serve_session.h"
#include "xterm/websocket/handshake.h"

namespace xterm {
namespace {

namespace net = boost::asio;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

}  // namespace

net::awaitable<void> HandleWebsocket(const SessionPolicy& policy, Connection connection, Request req,
                                     std::size_t bufferedBytes, std::string user, boost::asio::ip::address client) {
  Upgrader::Verdict verdict = upgrader.Check(req);
  const unsigned version = req.version();
  const ClientRequest asked = ReadClientRequest(req, {.sessionsKept = policy.kept != nullptr,
                                                     .instance = policy.kept ? policy.kept->Instance() : "",
                                                     .urlArguments = policy.urlArguments,
                                                     .allowedArguments = policy.urlArgumentsAllowed});
  req = {};  // the session keeps nothing of the request
  if (!asked.arguments && verdict.status == http::status::switching_protocols) verdict.status = http::status::bad_request;
  SessionTicket ticket;
  if (verdict.status == http::status::switching_protocols) {
    ticket = co_await IssueTicket(policy.cap, policy.kept, asked.session, user, client, policy.events);
    if (!ticket.Issued()) verdict.status = http::status::service_unavailable;
  }
  if (verdict.status != http::status::switching_protocols) {
    auto answer = HandshakeError(verdict.status, version);
    AddSecurityHeaders(answer, policy.headers);
    auto [ec, n] = co_await connection.Visit([&](auto& s) { return http::async_write(s, answer, kTuple); });
    (void)ec;
    (void)n;
    co_return;
  }
  // The client must wait for our reply before it speaks WebSocket.
  bool replied = bufferedBytes == 0;
  if (replied) {
    const std::string reply = SwitchingProtocols(verdict.accept, asked.offersSessionProtocol ? kSessionProtocol : "");
    auto [replyEc, n] =
        co_await connection.Visit([&](auto& s) { return net::async_write(s, net::buffer(reply), kTuple); });
    (void)n;
    replied = !replyEc;
  }
  if (!replied) co_return Abandon(std::move(ticket), policy.kept);

  // What a new session runs: the program gets the query's arguments after
  // its own, and the user last, so that it wins over an --env of the same
  // name. It is kept when the client asked, and there is room for one more
  // screen model.
  SessionStart start{.command = policy.command ? *policy.command : Command{},
                     .launcher = policy.launcher,
                     .record = {},
                     .events = policy.events,
                     .recording = policy.recording,
                     .place = {},
                     .keptMemory = asked.session.asked ? policy.keptMemory : nullptr};
  start.command.arguments.insert(start.command.arguments.end(), asked.arguments->begin(), asked.arguments->end());
  if (policy.userInEnvironment) start.command.environment.push_back("XTERM_USER=" + user);
  start.record.user = std::move(user);
  start.record.address = client;
  const ViewerTerms terms{.output = asked.output,
                          .binaryControl = asked.binaryControl,
                          .readonly = policy.readonly,
                          .notices = asked.notices,
                          .pingInterval = policy.pingInterval};
  const std::string notice =
      policy.announce && asked.notices ? TerminalNotice(policy.readonly, policy.clientOptions) : "";
  co_await ServeSession(std::move(connection), std::move(ticket), std::move(start), terms, policy.kept, notice);
}

void EndSessions(const net::any_io_executor& loop) { LoopSessions::Of(loop).EndAll(); }

}  // namespace xterm

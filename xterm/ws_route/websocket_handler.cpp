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

// The steps below are coroutines of their own, so that what each one holds
// goes when it returns instead of staying in the frame of a connection that
// lives as long as its session.

net::awaitable<void> Refuse(Connection& connection, http::status status, unsigned version, SecurityHeaders headers) {
  auto answer = HandshakeError(status, version);
  AddSecurityHeaders(answer, headers);
  auto [ec, n] = co_await connection.Visit([&](auto& s) { return http::async_write(s, answer, kTuple); });
  (void)ec;
  (void)n;
}

// Switches the connection to WebSocket; false when the reply could not be
// written.
net::awaitable<bool> Reply(Connection& connection, std::string_view accept, bool namesSessionProtocol) {
  const std::string reply = SwitchingProtocols(accept, namesSessionProtocol ? kSessionProtocol : "");
  auto [ec, n] = co_await connection.Visit([&](auto& s) { return net::async_write(s, net::buffer(reply), kTuple); });
  (void)n;
  co_return !ec;
}

// The session the ticket took back, or a new one in its place: the program
// gets the query's arguments after its own, and the user last, so that it
// wins over an --env of the same name. It is kept when the client asked,
// and there is room for one more screen model.
net::awaitable<std::unique_ptr<Session>> SessionFor(const SessionPolicy& policy, const ClientRequest& asked,
                                                    SessionTicket ticket, std::string user,
                                                    boost::asio::ip::address client) {
  if (ticket.session) co_return std::move(ticket.session);
  SessionStart start{.command = policy.command ? *policy.command : Command{},
                     .launcher = policy.launcher,
                     .record = {},
                     .events = policy.events,
                     .recording = policy.recording,
                     .place = std::move(ticket.place),
                     .keptMemory = asked.session.asked ? policy.keptMemory : nullptr};
  start.command.arguments.insert(start.command.arguments.end(), asked.arguments->begin(), asked.arguments->end());
  if (policy.userInEnvironment) start.command.environment.push_back("XTERM_USER=" + user);
  start.record.user = std::move(user);
  start.record.address = client;
  co_return co_await Session::Start(co_await net::this_coro::executor, std::move(start));
}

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
  const ViewerTerms terms{.output = asked.output,
                          .binaryControl = asked.binaryControl,
                          .readonly = policy.readonly,
                          .notices = asked.notices,
                          .pingInterval = policy.pingInterval};
  const std::string notice =
      policy.announce && asked.notices ? TerminalNotice(policy.readonly, policy.clientOptions) : "";
  if (!asked.arguments && verdict.status == http::status::switching_protocols) verdict.status = http::status::bad_request;
  SessionTicket ticket;
  if (verdict.status == http::status::switching_protocols) {
    ticket = co_await IssueTicket(policy.cap, policy.kept, asked.session, user, client, policy.events);
    if (!ticket.Issued()) verdict.status = http::status::service_unavailable;
  }
  if (verdict.status != http::status::switching_protocols) {
    co_return co_await Refuse(connection, verdict.status, version, policy.headers);
  }
  // The client must wait for our reply before it speaks WebSocket.
  if (bufferedBytes != 0 || !co_await Reply(connection, verdict.accept, asked.offersSessionProtocol)) {
    co_return Abandon(std::move(ticket), policy.kept);
  }
  const bool resumed = ticket.session != nullptr;
  std::unique_ptr<Session> session = co_await SessionFor(policy, asked, std::move(ticket), std::move(user), client);
  co_await ServeSession(connection, std::move(session), resumed, terms, policy.kept, notice);
}

void EndSessions(const net::any_io_executor& loop) { LoopSessions::Of(loop).EndAll(); }

}  // namespace xterm

#include "xterm/ws_route/websocket_handler.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/write.hpp>

#include "xterm/protocol/client_request.h"
#include "xterm/protocol/server_messages.h"
#include "xterm/session/loop_sessions.h"
#include "xterm/session/serve_session.h"
#include "xterm/session/session.h"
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
  const ViewerTerms terms{.output = asked.output,
                          .binaryControl = asked.binaryControl,
                          .readonly = policy.readonly,
                          .notices = asked.notices,
                          .pingInterval = policy.pingInterval};
  const std::string notice =
      policy.announce && asked.notices ? TerminalNotice(policy.readonly, policy.clientOptions) : "";
  if (!asked.arguments && verdict.status == http::status::switching_protocols) verdict.status = http::status::bad_request;

  // A kept session taken back brings its own place under the cap; one whose
  // holder does not let go in time is busy.
  std::unique_ptr<Session> session;
  if (verdict.status == http::status::switching_protocols && asked.session.token) {
    ClaimOutcome claimed = co_await ClaimSession(*policy.kept, *asked.session.token, user);
    session = std::move(claimed.session);
    if (claimed.busy) {
      verdict.status = http::status::service_unavailable;
      Report(policy.events, RefusalEvent{.refusal = Refusal::kSessionBusy, .address = client});
    }
    if (session) {
      session->Record().address = client;
      Report(policy.events, SessionEvent{.kind = SessionEvent::Kind::kReattached, .session = session->Record()});
      session->Record().detached = false;
    }
  }
  const bool resumed = session != nullptr;
  // The place is held until the shell has been reaped.
  SessionCap::Place place;
  if (verdict.status == http::status::switching_protocols && !session) {
    place = policy.cap.Take(user);
    if (!place) {
      verdict.status = http::status::service_unavailable;
      Report(policy.events, RefusalEvent{.refusal = Refusal::kSessionCap, .address = client});
    }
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
  if (!replied) {
    if (session) DetachSession(std::move(session), *policy.kept);
    co_return;
  }
  if (!session) {
    // What a new session runs: the program gets the query's arguments after
    // its own, and the user last, so that it wins over an --env of the same
    // name. Without room for one more screen model, a new session is not
    // kept.
    Command command = policy.command ? *policy.command : Command{};
    command.arguments.insert(command.arguments.end(), asked.arguments->begin(), asked.arguments->end());
    if (policy.userInEnvironment) command.environment.push_back("XTERM_USER=" + user);
    SessionRecord record;
    record.user = std::move(user);
    record.address = client;
    // Named, not a braced temporary: g++ 12 destroys a coroutine's by-value
    // argument made from one twice.
    SessionStart start{.command = std::move(command),
                       .launcher = policy.launcher,
                       .record = std::move(record),
                       .events = policy.events,
                       .recording = policy.recording,
                       .place = std::move(place),
                       .keptMemory = asked.session.asked ? policy.keptMemory : nullptr};
    session = co_await Session::Start(connection.Socket().get_executor(), std::move(start));
  }
  co_await ServeSession(std::move(connection), std::move(session), resumed, terms, policy.kept, notice);
}

void EndSessions(const net::any_io_executor& loop) { LoopSessions::Of(loop).EndAll(); }

}  // namespace xterm

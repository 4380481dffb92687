#include "xterm/terminal/websocket_handler.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/write.hpp>

#include "xterm/http/url.h"
#include "xterm/kept/kept_session_handler.h"
#include "xterm/kept/kept_sessions.h"
#include "xterm/kept/session_token.h"
#include "xterm/pty/shell_process.h"
#include "xterm/relay/flow_control.h"
#include "xterm/relay/live_sessions.h"
#include "xterm/relay/relay.h"
#include "xterm/websocket/handshake.h"

namespace xterm {
namespace {

namespace net = boost::asio;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

}  // namespace

net::awaitable<void> HandleWebsocket(const SessionPolicy& policy, Connection connection, Request req,
                                     std::size_t bufferedBytes, std::string user) {
  Upgrader::Verdict verdict = upgrader.Check(req);
  const unsigned version = req.version();
  const OutputTerms terms = AskedOutputTerms(SplitTarget(req.target()).query);
  const SessionRequest asked = policy.kept ? AskedSession(req) : SessionRequest{};
  // A browser fails a connection whose offered subprotocols all go unnamed,
  // and a page may still offer this one to a server that keeps no sessions.
  bool namesProtocol = false;
  ForEachProtocol(req, [&](std::string_view protocol) { namesProtocol |= protocol == kSessionProtocol; });
  req = {};  // the session keeps nothing of the request

  // A kept session taken back brings its own place under the cap; one whose
  // holder does not let go in time is busy.
  std::unique_ptr<KeptSession> kept;
  if (verdict.status == http::status::switching_protocols && asked.token) {
    ClaimOutcome claimed = co_await ClaimKeptSession(*policy.kept, *asked.token, user);
    kept = std::move(claimed.session);
    if (claimed.busy) verdict.status = http::status::service_unavailable;
  }
  const bool resumed = kept != nullptr;
  // The place is held until the shell has been reaped.
  SessionCap::Place place;
  if (verdict.status == http::status::switching_protocols && !kept) {
    place = policy.cap.Take();
    if (!place) verdict.status = http::status::service_unavailable;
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
    const std::string reply = SwitchingProtocols(verdict.accept, namesProtocol ? kSessionProtocol : "");
    auto [replyEc, n] =
        co_await connection.Visit([&](auto& s) { return net::async_write(s, net::buffer(reply), kTuple); });
    (void)n;
    replied = !replyEc;
  }
  // Without room for one more screen model, a new session is not kept.
  if (asked.asked && replied && !kept) {
    kept = StartKeptSession(connection.Socket().get_executor(), place, std::move(user), *policy.keptMemory);
  }
  if (kept) {
    if (replied) {
      co_await ServeKeptSession(std::move(connection), std::move(kept), resumed, terms, *policy.kept);
    } else {
      DetachKeptSession(std::move(kept), *policy.kept);
    }
    co_return;
  }
  if (!replied) co_return;

  ShellProcess shell = LaunchShell(connection.Socket().get_executor());
  Utf8Output output;
  Relay relay(connection, shell, output, nullptr, terms);
  co_await relay.Run();

  shell.Close();
  co_await shell.Wait();
  co_await relay.Close();
}

void EndSessions(const net::any_io_executor& loop) {
  KeptSessions::Of(loop).EndAll();
  LiveSessions::Of(loop).EndAll();
}

}  // namespace xterm

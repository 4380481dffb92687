#include "xterm/terminal/websocket_handler.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/write.hpp>

#include "xterm/kept/kept_session_handler.h"
#include "xterm/kept/kept_sessions.h"
#include "xterm/protocol/session_token.h"
#include "xterm/pty/shell_process.h"
#include "xterm/session/flow_control.h"
#include "xterm/relay/live_sessions.h"
#include "xterm/relay/relay.h"
#include "xterm/relay/session_report.h"
#include "xterm/protocol/server_messages.h"
#include "xterm/websocket/handshake.h"

namespace xterm {
namespace {

namespace net = boost::asio;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// The recording of a session that has just started, when sessions are
// recorded: its header names the terminal type the shell was given and
// what it runs.
std::unique_ptr<Recording> StartRecording(const SessionPolicy& policy, const SessionRecord& record,
                                          const ShellProcess& shell, const Command& command) {
  if (!policy.recording) return nullptr;
  RecordedTerminal terminal{.term = "", .shell = shell.programPath.empty() ? shell.program : shell.programPath};
  for (const std::string& entry : ShellEnvironment(nullptr, command.environment)) {
    if (entry.starts_with("TERM=")) terminal.term = entry.substr(5);
  }
  return Recording::Open(*policy.recording, record.user, record.id, terminal);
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
  const RelayTerms terms{.output = asked.output,
                         .readonly = policy.readonly,
                         .notices = asked.notices,
                         .pingInterval = policy.pingInterval};
  const std::string notice =
      policy.announce && asked.notices ? TerminalNotice(policy.readonly, policy.clientOptions) : "";
  // What a new session runs: the program gets the query's arguments after
  // its own.
  Command command = policy.command ? *policy.command : Command{};
  if (!asked.arguments && verdict.status == http::status::switching_protocols) verdict.status = http::status::bad_request;
  if (asked.arguments) command.arguments.insert(command.arguments.end(), asked.arguments->begin(), asked.arguments->end());
  // Last, so that it wins over an --env of the same name.
  if (policy.userInEnvironment) command.environment.push_back("XTERM_USER=" + user);
  req = {};  // the session keeps nothing of the request

  // A kept session taken back brings its own place under the cap; one whose
  // holder does not let go in time is busy.
  std::unique_ptr<KeptSession> kept;
  if (verdict.status == http::status::switching_protocols && asked.session.token) {
    ClaimOutcome claimed = co_await ClaimKeptSession(*policy.kept, *asked.session.token, user);
    kept = std::move(claimed.session);
    if (claimed.busy) {
      verdict.status = http::status::service_unavailable;
      Report(policy.events, RefusalEvent{.refusal = Refusal::kSessionBusy, .address = client});
    }
    if (kept) {
      kept->record.address = client;
      Report(policy.events, SessionEvent{.kind = SessionEvent::Kind::kReattached, .session = kept->record});
      kept->record.detached = false;
    }
  }
  const bool resumed = kept != nullptr;
  // The place is held until the shell has been reaped.
  SessionCap::Place place;
  if (verdict.status == http::status::switching_protocols && !kept) {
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
  // Without room for one more screen model, a new session is not kept.
  SessionRecord record;
  record.user = std::move(user);
  record.address = client;
  if (asked.session.asked && replied && !kept) {
    kept = co_await StartKeptSession(connection.Socket().get_executor(), place, record, policy.events,
                                     *policy.keptMemory, command, policy.launcher);
    if (kept) {
      kept->recording = StartRecording(policy, kept->record, kept->shell, command);
      Report(policy.events, SessionEvent{.kind = SessionEvent::Kind::kStarted, .session = kept->record});
    }
  }
  if (kept) {
    if (replied) {
      co_await ServeKeptSession(std::move(connection), std::move(kept), resumed, terms, *policy.kept, notice);
    } else {
      DetachKeptSession(std::move(kept), *policy.kept);
    }
    co_return;
  }
  if (!replied) co_return;

  ShellProcess shell = co_await LaunchFor(policy.launcher, connection.Socket().get_executor(), command, record.user,
                                          record.address);
  NoteShell(record, shell);
  const std::unique_ptr<Recording> recording = StartRecording(policy, record, shell, command);
  Report(policy.events, SessionEvent{.kind = SessionEvent::Kind::kStarted, .session = record});
  Utf8Output output;
  Relay relay(connection, shell, output, {.screen = nullptr, .recording = recording.get(), .bytes = &record.bytes},
              terms);
  if (!notice.empty()) co_await relay.Writer().SendControl(Opcode::kBinary, notice);
  co_await relay.Run();
  co_await relay.SayProgramEnded();

  shell.Close();
  co_await shell.Wait();
  ReportEnded(policy.events, record, shell);
  co_await relay.Close();
}

void EndSessions(const net::any_io_executor& loop) {
  KeptSessions::Of(loop).EndAll();
  LiveSessions::Of(loop).EndAll();
}

}  // namespace xterm

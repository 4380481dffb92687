#include "xterm/access/admission.h"

#include <boost/beast/websocket/rfc6455.hpp>

#include "xterm/access/basic_auth.h"
#include "xterm/access/header_login.h"
#include "xterm/http/plain_answer.h"
#include "xterm/http/respond.h"

namespace xterm {
namespace {

// The body of a refusal: its status, and for a Host refused what lets it in.
std::string RefusalText(http::status status, bool host) {
  std::string text = std::to_string(static_cast<unsigned>(status)) + " " + std::string(http::obsolete_reason(status));
  if (host) text += ": this Host is not allowed; start the server with --allowed-host NAME\n";
  return text;
}

http::message_generator Refuse(const Request& request, const Gate& gate, http::status status, bool host = false) {
  http::response<http::string_body> res{status, request.version()};
  SetPlainText(res, RefusalText(status, host));
  // A login by a proxy has no challenge: one would make a browser prompt
  // for a password that nothing here checks.
  if (status == http::status::unauthorized && gate.verifier) {
    res.set(http::field::www_authenticate, "Basic realm=\"" + std::string(kRealm) + "\", charset=\"UTF-8\"");
  }
  if (status != http::status::too_many_requests && status != http::status::service_unavailable) {
    return Respond(request, std::move(res), gate.headers);
  }
  // A throttled client's connection is closed, as is one that finds the
  // hashing thread too busy: held connections are what a flood of wrong
  // logins is after.
  res.set(http::field::retry_after, status == http::status::too_many_requests ? "10" : "5");
  Request closing = request;
  closing.keep_alive(false);
  return Respond(closing, std::move(res), gate.headers);
}

// Why a login by a proxy's header was refused, by its status.
std::string_view HeaderRefusalReason(http::status status, bool trusted) {
  if (status == http::status::unauthorized) return "no user in the header";
  return trusted ? "user name refused" : "untrusted peer";
}

// The user a Basic login that failed gave, when it can be read; never the
// password.
std::string TriedUser(std::string_view authorization) {
  std::optional<BasicCredentials> credentials = ParseBasicAuthorization(authorization);
  return credentials ? std::move(credentials->user) : std::string();
}

}  // namespace

boost::asio::awaitable<Admission> Admit(const Request& request, const Gate& gate, Peer peer) {
  const boost::asio::ip::address client = ClientAddress(request, peer, gate.trustedProxies);
  const auto refuse = [&](Refusal refusal) {
    Report(gate.events, RefusalEvent{.refusal = refusal, .address = client});
    return Admission{
        Refuse(request, gate, static_cast<http::status>(RefusalStatus(refusal)), refusal == Refusal::kHost), {},
        client};
  };
  const auto loggedIn = [&](std::string user, std::string_view method) {
    if (boost::beast::websocket::is_upgrade(request)) {
      Report(gate.events, LoginEvent{.succeeded = true, .user = user, .address = client, .method = method, .reason = {}});
    }
    return Admission{std::nullopt, std::move(user), client};
  };
  // The Host check costs nothing, so a rebinding page never reaches the hash.
  if (!HostAllowed(gate.hosts, request[http::field::host])) co_return refuse(Refusal::kHost);
  if (!gate.authHeader.empty()) {
    const bool trusted = PeerIsTrusted(peer, gate.trustedProxies);
    HeaderLogin login = LoginByHeader(request, gate.authHeader, trusted);
    if (login.refusal) {
      Report(gate.events, LoginEvent{.succeeded = false, .user = {}, .address = client, .method = "header",
                                     .reason = HeaderRefusalReason(*login.refusal, trusted)});
      co_return Admission{Refuse(request, gate, *login.refusal), {}, client};
    }
    co_return loggedIn(std::move(login.user), "header");
  }
  if (!gate.verifier) co_return Admission{{}, {}, client};
  const std::string_view authorization = request[http::field::authorization];
  Verifier::Verdict verdict = co_await gate.verifier->Check(std::string(authorization), client);
  if (verdict.busy) co_return refuse(Refusal::kLoginsWaiting);
  if (verdict.throttled) co_return refuse(Refusal::kFailedLogins);
  if (!verdict.user) {
    if (!authorization.empty()) {
      Report(gate.events, LoginEvent{.succeeded = false, .user = TriedUser(authorization), .address = client,
                                     .method = gate.verifierMethod, .reason = "bad credentials"});
    }
    co_return Admission{Refuse(request, gate, http::status::unauthorized), {}, client};
  }
  co_return loggedIn(std::move(*verdict.user), gate.verifierMethod);
}

}  // namespace xterm

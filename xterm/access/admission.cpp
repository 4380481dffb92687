#include "xterm/access/admission.h"

#include "xterm/access/header_login.h"
#include "xterm/http/plain_answer.h"
#include "xterm/http/respond.h"

namespace xterm {
namespace {

http::message_generator Refuse(const Request& request, const Gate& gate, http::status status) {
  http::response<http::string_body> res{status, request.version()};
  SetPlainText(res, std::to_string(static_cast<unsigned>(status)) + " " + std::string(http::obsolete_reason(status)));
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

}  // namespace

boost::asio::awaitable<Admission> Admit(const Request& request, const Gate& gate, Peer peer) {
  // The Host check costs nothing, so a rebinding page never reaches the hash.
  if (!HostAllowed(gate.hosts, request[http::field::host])) co_return Admission{Refuse(request, gate, http::status::forbidden), {}};
  if (!gate.authHeader.empty()) {
    HeaderLogin login =
        LoginByHeader(request, gate.authHeader, PeerIsTrusted(peer, gate.trustedProxies));
    if (login.refusal) co_return Admission{Refuse(request, gate, *login.refusal), {}};
    co_return Admission{std::nullopt, std::move(login.user)};
  }
  if (!gate.verifier) co_return Admission{};
  const boost::asio::ip::address client = ClientAddress(request, peer, gate.trustedProxies);
  Verifier::Verdict verdict = co_await gate.verifier->Check(std::string(request[http::field::authorization]), client);
  if (verdict.busy) co_return Admission{Refuse(request, gate, http::status::service_unavailable), {}};
  if (verdict.throttled) co_return Admission{Refuse(request, gate, http::status::too_many_requests), {}};
  if (!verdict.user) co_return Admission{Refuse(request, gate, http::status::unauthorized), {}};
  co_return Admission{std::nullopt, std::move(*verdict.user)};
}

}  // namespace xterm

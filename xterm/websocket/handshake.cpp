/*
 * Decides whether an HTTP request may become a WebSocket connection and builds the reply for
 * either outcome. Check runs its tests in a fixed order and stops at the first failure; when all
 * pass, it gives 101 with the value that AcceptValue derives from the client's key.
 * SwitchingProtocols takes that value for its reply, and HandshakeError turns a failing status
 * into a plain-text answer. No state is kept between calls.
 */
#include "xterm/websocket/handshake.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <boost/beast/http/rfc7230.hpp>

#include "xterm/base/ascii.h"
#include "xterm/base/base64.h"
#include "xterm/http/http_date.h"
#include "xterm/http/plain_answer.h"

namespace xterm {
namespace {

// True when any of the header's comma-separated tokens equals `token`,
// ignoring ASCII case.
bool HasToken(const Request& req, http::field field, std::string_view token) {
  // A header may be sent on several lines. Beast keeps fields of one name next to each other, so
  // the walk ends at the first other name.
  for (auto it = req.find(field); it != req.end() && it->name() == field; ++it) {
    for (const auto element : http::token_list(it->value())) {
      if (EqualsIgnoringCase(element, token)) return true;
    }
  }
  return false;
}

// A key is the Base64 of exactly 16 bytes: 22 digits and "==".
bool IsValidKey(std::string_view key) {
  // The size is tested first because substr(22) throws on a string shorter than that.
  return key.size() == 24 && key.substr(22) == "==" &&
         key.substr(0, 22).find_first_not_of(kBase64Digits) == std::string_view::npos;
}

}  // namespace

Upgrader::Verdict Upgrader::Check(const Request& req) const {
  if (!HasToken(req, http::field::connection, "upgrade")) return {http::status::bad_request, {}};
  if (!HasToken(req, http::field::upgrade, "websocket")) return {http::status::bad_request, {}};
  if (req.method() != http::verb::get) return {http::status::method_not_allowed, {}};
  if (!HasToken(req, http::field::sec_websocket_version, "13")) return {http::status::bad_request, {}};
  // The origin is tested before the key, so a foreign page gets 403 even when its key is bad too.
  if (!SameOrigin(req)) return {http::status::forbidden, {}};
  const std::string_view key = req[http::field::sec_websocket_key];
  if (!IsValidKey(key)) return {http::status::bad_request, {}};
  return {http::status::switching_protocols, AcceptValue(key)};
}

bool SameOrigin(const Request& req) {
  const auto origin = req.find(http::field::origin);
  if (origin == req.end()) return true;
  std::string_view url = origin->value();
  // scheme ":" "//" [userinfo "@"] host [":" port] [path]
  const auto colon = url.find(':');
  // The origin "null" has no colon and is refused here. Past this test the scheme has at least one
  // character, so scheme[0] below exists.
  if (colon == 0 || colon == std::string_view::npos) return false;
  const std::string_view scheme = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0])) ||
      scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") !=
          std::string_view::npos) {
    return false;
  }
  if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; })) {
    return false;
  }
  std::string_view host;
  if (url.substr(colon + 1, 2) == "//") {
    host = url.substr(colon + 3);
    // "//example.com:8080/x?y" leaves "example.com:8080"; without a path, find_first_of gives npos
    // and the whole rest is kept.
    host = host.substr(0, host.find_first_of("/?#"));
    if (const auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  }
  return EqualsIgnoringCase(host, req[http::field::host]);
}

std::string AcceptValue(std::string_view key) {
  constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input(key);
  input += guid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // For the 20-byte digest this is 4 * 7 + 1 = 29: 28 Base64 characters and the NUL that
  // EVP_EncodeBlock appends. The count it returns leaves the NUL out.
  char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded), digest, SHA_DIGEST_LENGTH);
  return std::string(encoded, static_cast<std::size_t>(n));
}

std::string SwitchingProtocols(std::string_view accept, std::string_view protocol) {
  std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: ";
  reply += accept;
  if (!protocol.empty()) {
    reply += "\r\nSec-WebSocket-Protocol: ";
    reply += protocol;
  }
  reply += "\r\n\r\n";
  return reply;
}

http::response<http::string_body> HandshakeError(http::status status, unsigned version) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::date, HttpDate());
  res.set("Sec-Websocket-Version", "13");
  SetPlainText(res, std::string(http::obsolete_reason(status)) + "\n");
  // Sessions free up as shells exit; a few seconds is a fair guess.
  if (status == http::status::service_unavailable) res.set(http::field::retry_after, "5");
  res.keep_alive(false);
  // Comes after the body is set, since Content-Length is computed from it.
  res.prepare_payload();
  return res;
}

}  // namespace xterm

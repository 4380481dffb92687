/*
 * Makes, writes and reads back the tokens of kept sessions. TokenText puts an instance's name in
 * front of the hex digits; AskedSession goes the other way, with OwnText taking that prefix off
 * and ParseToken turning the digits into bytes. A text that fails either step still counts as
 * asking, only without a token.
 */
#include "xterm/protocol/session_token.h"

#include <openssl/sha.h>

#include <algorithm>

#include "xterm/base/constant_time.h"
#include "xterm/base/random_bytes.h"
#include "xterm/http/url.h"
#include "xterm/websocket/handshake.h"

namespace xterm {
namespace {
// Between an instance's name and the hex digits: a character that names
// never hold and subprotocol tokens may.
constexpr char kInstanceSeparator = '-';
}  // namespace

std::string SessionToken::Hex() const { return HexOf(bytes); }

std::string SessionToken::Key() const {
  // The digest is kept as 32 raw bytes, not hex, so the string may hold NULs.
  std::string key(SHA256_DIGEST_LENGTH, '\0');
  SHA256(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(key.data()));
  return key;
}

SessionToken NewSessionToken() {
  SessionToken token;
  FillRandom(token.bytes);
  return token;
}

bool SameToken(const SessionToken& a, const SessionToken& b) {
  const auto bytes = [](const SessionToken& t) {
    return std::string_view(reinterpret_cast<const char*>(t.bytes.data()), t.bytes.size());
  };
  return SameBytes(bytes(a), bytes(b));
}

bool IsInstanceName(std::string_view name) {
  constexpr std::size_t kLongest = 16;
  return !name.empty() && name.size() <= kLongest &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

std::string TokenText(const SessionToken& token, std::string_view instance) {
  if (instance.empty()) return token.Hex();
  return std::string(instance) + kInstanceSeparator + token.Hex();
}

namespace {

std::optional<SessionToken> ParseToken(std::string_view hex) {
  SessionToken token;
  // Exactly 32 digits for 16 bytes; this also keeps the indexing below inside the text.
  if (hex.size() != 2 * token.bytes.size()) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < token.bytes.size(); ++i) {
    const int high = digit(hex[2 * i]), low = digit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The digits "a3" give 10 << 4 | 3, the byte 0xa3.
    token.bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return token;
}

// The text after the instance's prefix, or nothing when it is some other
// instance's token (or none's).
std::optional<std::string_view> OwnText(std::string_view text, std::string_view instance) {
  if (instance.empty()) return text;
  // The size test comes first so that text[instance.size()] exists. For instance "a", "ab-" and
  // digits fail at the separator, while a bare "a-" passes with no digits left, which ParseToken
  // then refuses.
  if (text.size() <= instance.size() || !text.starts_with(instance) || text[instance.size()] != kInstanceSeparator) {
    return std::nullopt;
  }
  return text.substr(instance.size() + 1);
}

}  // namespace

SessionRequest AskedSession(const Request& req, std::string_view instance) {
  SessionRequest request;
  ForEachParameter(SplitTarget(req.target()).query,
                   [&](std::string_view parameter) { request.asked |= parameter.starts_with("session="); });
  ForEachProtocol(req, [&](std::string_view protocol) {
    if (!protocol.starts_with(kSessionProtocol)) return;
    // What is left decides: nothing asks for a new session, a leading dot brings a token, and
    // anything else, as in "xterm-sessions", is ignored.
    protocol.remove_prefix(kSessionProtocol.size());
    if (protocol.empty()) {
      request.asked = true;
    } else if (protocol.starts_with('.')) {
      request.asked = true;
      const std::optional<std::string_view> own = OwnText(protocol.substr(1), instance);
      // A malformed or foreign token leaves request.token as it was, so the last valid one offered
      // wins.
      if (const auto token = own ? ParseToken(*own) : std::nullopt) request.token = token;
    }
  });
  return request;
}

}  // namespace xterm

/*
 * Fills a session's id with random bytes and writes it as hex.
 */
#include "xterm/events/session_id.h"

#include "xterm/base/random_bytes.h"

namespace xterm {

std::string SessionId::Hex() const { return HexText(bytes); }

SessionId NewSessionId() {
  SessionId id;
  FillRandom(id.bytes);
  return id;
}

}  // namespace xterm

#include "xterm/base/session_id.h"

#include "xterm/base/random_bytes.h"

namespace xterm {

std::string SessionId::Text() const { return HexOf(bytes); }

SessionId NewSessionId() {
  SessionId id;
  FillRandom(id.bytes);
  return id;
}

}  // namespace xterm

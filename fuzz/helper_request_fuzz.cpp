// Arbitrary packets through the privileged helper's request parser: the
// answer is deterministic, and a packet it takes is exactly what encoding
// the parsed request gives back, so nothing in it went unread.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "xterm/privileged/helper_messages.h"

namespace {

void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const unsigned char> packet(data, size);
  const auto request = xterm::ParseRequest(packet);
  Require(xterm::ParseRequest(packet).has_value() == request.has_value(), "parsing is not deterministic");
  if (request) {
    const std::string again = xterm::EncodeRequest(*request);
    Require(again == std::string(reinterpret_cast<const char*>(data), size), "a request taken is not what it encodes");
  }
  const auto reply = xterm::ParseReply(packet);
  Require(!(request && reply), "one packet both a request and a reply");
  if (reply) {
    const std::string again = xterm::EncodeReply(*reply);
    Require(again == std::string(reinterpret_cast<const char*>(data), size), "a reply taken is not what it encodes");
  }
  return 0;
}

/*
 * Builds the JSON texts of the server's own messages by joining fixed raw-string pieces with the
 * values in between. Text that needs quoting goes through AppendJsonString, while booleans,
 * numbers and ready-made JSON are appended bare. The functions keep no state, so each call depends
 * on its arguments alone.
 */
#include "xterm/protocol/server_messages.h"

#include <signal.h>
#include <string.h>

#include "xterm/base/json_string.h"

namespace xterm {
namespace {

// "SIGTERM" for 15; the real-time signals, which have no names of their
// own, as bash writes them.
std::string SignalName(int signal) {
  // Null for a number without an abbreviation, so real-time signals fall to the range check:
  // SIGRTMIN + 2 gives "SIGRTMIN+2".
  if (const char* name = ::sigabbrev_np(signal)) return std::string("SIG") + name;
  if (signal >= SIGRTMIN && signal <= SIGRTMAX) return "SIGRTMIN+" + std::to_string(signal - SIGRTMIN);
  return "SIG" + std::to_string(signal);
}

const char* Boolean(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string ModesMessage(bool binaryControl, bool binaryOutput) {
  const auto kind = [](bool binary) { return binary ? R"("binary")" : R"("text")"; };
  return std::string(R"({"type":"modes","control":)") + kind(binaryControl) + R"(,"output":)" + kind(binaryOutput) +
         "}";
}

std::string TerminalNotice(bool readonly, std::string_view options) {
  std::string notice = R"({"type":"terminal","readonly":)";
  notice += Boolean(readonly);
  notice += R"(,"options":)";
  notice += options;
  notice += '}';
  return notice;
}

std::string SessionMessage(const SessionToken& token, std::string_view instance, bool resumed) {
  std::string message = R"({"type":"session","token":)";
  AppendJsonString(message, TokenText(token, instance));
  message += R"(,"resumed":)";
  message += Boolean(resumed);
  message += '}';
  return message;
}

std::string ExitNotice(const ProcessEnd& end) {
  std::string notice = R"({"type":"exit",)";
  // A nonzero signal wins and the status is left out, so the notice holds one of the two.
  if (end.signal != 0) {
    notice += R"("signal":)";
    AppendJsonString(notice, SignalName(end.signal));
  } else {
    notice += R"("status":)" + std::to_string(end.status);
  }
  notice += '}';
  return notice;
}

}  // namespace xterm

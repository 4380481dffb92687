/*
 * Builds the JSON texts that tell a client about its terminal and its program by plain
 * concatenation, and decides from the query whether the client wants them.
 */
#include "xterm/relay/notices.h"

#include <signal.h>
#include <string.h>

#include "xterm/http/url.h"

namespace xterm {
namespace {

// "SIGTERM" for 15; the real-time signals, which have no names of their
// own, as bash writes them.
std::string SignalName(int signal) {
  if (const char* name = ::sigabbrev_np(signal)) return std::string("SIG") + name;
  // Real-time signals get here because sigabbrev_np gives null for them. The offset is worked out
  // at run time, as SIGRTMIN is no constant in glibc: SIGRTMIN + 2 gives "SIGRTMIN+2".
  if (signal >= SIGRTMIN && signal <= SIGRTMAX) return "SIGRTMIN+" + std::to_string(signal - SIGRTMIN);
  return "SIG" + std::to_string(signal);
}

}  // namespace

bool AsksForNotices(std::string_view query) {
  bool asked = false;
  ForEachParameter(query, [&](std::string_view parameter) { asked = asked || parameter == "info=1"; });
  return asked;
}

std::string TerminalNotice(bool readonly, std::string_view options) {
  std::string notice = R"({"type":"terminal","readonly":)";
  notice += readonly ? "true" : "false";
  notice += R"(,"options":)";
  notice += options;
  notice += '}';
  return notice;
}

std::string ExitNotice(const ProcessEnd& end) {
  // No signal has the number 0, so 0 means that the program exited and its status counts.
  if (end.signal != 0) return R"({"type":"exit","signal":")" + SignalName(end.signal) + "\"}";
  return R"({"type":"exit","status":)" + std::to_string(end.status) + "}";
}

}  // namespace xterm

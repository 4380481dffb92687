#pragma once

#include <chrono>
#include <string>

#include "xterm/events/events.h"

namespace xterm {

/// One line of the audit log for `event`: a JSON object with the time
/// (`wall`, UTC, to the millisecond) and the event's name first, then its
/// fields, and a newline; empty for an event the log leaves out (a failed
/// TLS handshake, which any scanner causes). A session's duration is
/// measured to `now`.
std::string AuditLine(const Event& event, std::chrono::system_clock::time_point wall,
                      std::chrono::steady_clock::time_point now);

}  // namespace xterm

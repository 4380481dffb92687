#pragma once

#include <chrono>
#include <string>

#include "xterm/events/events.h"

namespace xterm {

/// One line of the audit log for `event`: a JSON object with the time
/// (`wall`, UTC, to the millisecond) and the event's name first, then its
/// fields, and a newline. A session's duration is measured to `now`.
std::string AuditLine(const Event& event, std::chrono::system_clock::time_point wall,
                      std::chrono::steady_clock::time_point now);

}  // namespace xterm

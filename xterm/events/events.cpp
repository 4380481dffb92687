#include "xterm/events/events.h"

#include "xterm/events/audit_line.h"
#include "xterm/events/audit_log.h"
#include "xterm/events/metrics.h"

namespace xterm {

unsigned RefusalStatus(Refusal refusal) {
  switch (refusal) {
    case Refusal::kHost: return 403;
    case Refusal::kFailedLogins: return 429;
    default: return 503;
  }
}

std::string_view RefusalName(Refusal refusal) {
  switch (refusal) {
    case Refusal::kHost: return "host_not_allowed";
    case Refusal::kFailedLogins: return "failed_logins";
    case Refusal::kLoginsWaiting: return "logins_waiting";
    case Refusal::kConnectionsFromAddress: return "connections_from_address";
    case Refusal::kConnectionsWaiting: return "connections_waiting";
    case Refusal::kSessionCap: return "session_cap";
    case Refusal::kSessionBusy: return "session_busy";
  }
  return "refused";
}

void Events::Note(const Event& event) const {
  if (audit_) {
    const std::string line = AuditLine(event, std::chrono::system_clock::now(), std::chrono::steady_clock::now());
    if (!line.empty()) audit_->Write(line);
  }
  if (metrics_) Count(*metrics_, event);
}

}  // namespace xterm

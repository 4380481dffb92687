#include "xterm/events/events.h"

#include "xterm/events/audit_line.h"
#include "xterm/events/audit_log.h"

namespace xterm {

void Events::Note(const Event& event) const {
  if (audit_) audit_->Write(AuditLine(event, std::chrono::system_clock::now(), std::chrono::steady_clock::now()));
}

}  // namespace xterm

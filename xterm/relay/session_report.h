#pragma once

#include "xterm/events/events.h"
#include "xterm/pty/shell_process.h"

namespace xterm {

/// Takes into `record` what the events of a session tell of the shell it
/// has just started: its pid and the program's path.
inline void NoteShell(SessionRecord& record, const ShellProcess& shell) {
  record.pid = shell.pid;
  record.program = shell.programPath.empty() ? shell.program : shell.programPath;
}

/// Reports the end of the session of `record`, whose shell has been reaped.
inline void ReportEnded(const Events* events, const SessionRecord& record, const ShellProcess& shell) {
  Report(events, SessionEvent{.kind = SessionEvent::Kind::kEnded,
                              .session = record,
                              .status = shell.ended.status,
                              .signal = shell.ended.signal});
}

}  // namespace xterm

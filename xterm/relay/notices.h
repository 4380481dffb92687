#pragma once

#include <string>
#include <string_view>

#include "xterm/pty/shell_process.h"

namespace xterm {

/// True when the query of the /ws request asks for notices about the
/// terminal: one of its '&'-separated parameters is exactly "info=1".
bool AsksForNotices(std::string_view query);

/// The notice a client that asked gets first, before any output:
/// {"type":"terminal","readonly":BOOL,"options":OPTIONS}, where `options`
/// is the JSON object of the page's widget options, already well formed.
std::string TerminalNotice(bool readonly, std::string_view options);

/// The notice a client that asked for notices gets when the program given in
/// place of the shell has ended, in a binary message before the close:
/// {"type":"exit","status":N}, or {"type":"exit","signal":"SIGTERM"} when a
/// signal ended it.
std::string ExitNotice(const ProcessEnd& end);

}  // namespace xterm

#pragma once

#include <string>
#include <variant>

#include "examples/server/options.h"
#include "xterm/pty/shell_process.h"

namespace xterm {

/// What each session runs, as the options say, checked before the server
/// starts: the directory of --cwd is one, and the program is found (a name
/// with a '/' from that directory, any other on `path`) and is executable.
/// Gives the line to stop with otherwise.
std::variant<Command, std::string> SessionCommand(const Options& options, const char* path);

}  // namespace xterm

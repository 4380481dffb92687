#pragma once

#include <optional>
#include <string>

namespace xterm {

/// The command line: one option, the TCP port.
struct Options {
  int port = 23341;
  /// Set when the program should stop at once with this status, after
  /// printing `message` (usage to stdout for help, an error to stderr).
  std::optional<int> exitCode;
  std::string message;
};

/// Accepts --port N, --port=N and the single-dash spellings, and -h/--help.
/// Parsing stops at the first argument that is not an option.
Options ParseOptions(int argc, const char* const* argv);

}  // namespace xterm

#include "examples/server/options.h"

#include <charconv>
#include <string_view>

namespace xterm {
namespace {

constexpr const char* kUsage =
    "Usage: xterm-server [--port N]\n"
    "  --port int\n"
    "    \thttp server port (default 23341)\n";

Options Fail(const std::string& line) { return {.exitCode = 2, .message = line + "\n" + kUsage}; }

}  // namespace

Options ParseOptions(int argc, const char* const* argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') break;
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    const auto equals = arg.find('=');
    const std::string_view name = arg.substr(0, equals);
    if (name == "h" || name == "help") return {.exitCode = 0, .message = kUsage};
    if (name != "port") return Fail("flag provided but not defined: -" + std::string(name));

    std::string_view value;
    if (equals != std::string_view::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return Fail("flag needs an argument: -port");
    }
    int port = -1;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
    if (ec != std::errc() || end != value.data() + value.size() || port < 0 || port > 65535) {
      return Fail("invalid value \"" + std::string(value) + "\" for flag -port: not a port number");
    }
    options.port = port;
  }
  return options;
}

}  // namespace xterm

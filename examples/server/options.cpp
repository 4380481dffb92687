#include "examples/server/options.h"

#include <charconv>
#include <string_view>

namespace xterm {
namespace {

constexpr const char* kUsage =
    "Usage: xterm-server [options]\n"
    "  --address string\n"
    "    \tlisten only on this address: an IPv4 or IPv6 literal, or a name; repeatable (default every address)\n"
    "  --allowed-host string\n"
    "    \ta Host name that may reach the server besides IP literals; repeatable\n"
    "  --credentials file\n"
    "    \trequire an HTTP Basic login from this htpasswd file (bcrypt, SHA-crypt or yescrypt hashes)\n"
    "  --max-sessions int\n"
    "    \tthe most shells at once (default no limit)\n"
    "  --port int\n"
    "    \thttp server port (default 23341)\n"
    "  --tls-cert file\n"
    "    \tserve HTTPS with this PEM certificate, chain after it; needs --tls-key\n"
    "  --tls-client-ca file\n"
    "    \talso require a client certificate signed by one of these PEM CAs\n"
    "  --tls-key file\n"
    "    \tthe PEM private key of --tls-cert\n"
    "  --version\n"
    "    \tprint the version and exit\n";

Options Stop(int status, std::string message) {
  Options options;
  options.exitCode = status;
  options.message = std::move(message);
  return options;
}
Options Fail(const std::string& line) { return Stop(2, line + "\n" + kUsage); }
Options Conflict(const std::string& line) { return Stop(1, line + "\n"); }

// Whole decimal digits within [low, high].
std::optional<long long> Number(std::string_view value, long long low, long long high) {
  long long n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size() || n < low || n > high) return std::nullopt;
  return n;
}

}  // namespace

Options ParseOptions(int argc, const char* const* argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') break;
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    const auto equals = arg.find('=');
    const std::string name(arg.substr(0, equals));
    if (name == "h" || name == "help") return Stop(0, kUsage);
    if (name == "version") return Stop(0, "xterm-server " XTERM_VERSION "\n");

    std::string* text = name == "tls-cert"        ? &options.tls.certificate
                        : name == "tls-key"       ? &options.tls.key
                        : name == "tls-client-ca" ? &options.tls.clientCa
                        : name == "credentials"   ? &options.credentials
                                                  : nullptr;
    std::vector<std::string>* list = name == "address"        ? &options.addresses
                                     : name == "allowed-host" ? &options.allowedHosts
                                                              : nullptr;
    if (!text && !list && name != "port" && name != "max-sessions") {
      return Fail("flag provided but not defined: -" + name);
    }

    std::string_view value;
    if (equals != std::string_view::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return Fail("flag needs an argument: -" + name);
    }
    const auto invalid = [&](const char* why) {
      return Fail("invalid value \"" + std::string(value) + "\" for flag -" + name + ": " + why);
    };
    if (name == "port") {
      const auto port = Number(value, 0, 65535);
      if (!port) return invalid("not a port number");
      options.port = static_cast<int>(*port);
    } else if (name == "max-sessions") {
      const auto most = Number(value, 1, 1'000'000);
      if (!most) return invalid("not a count from 1");
      options.maxSessions = static_cast<std::size_t>(*most);
    } else if (value.empty()) {
      return invalid("empty");
    } else if (text) {
      *text = value;
    } else {
      list->emplace_back(value);
    }
  }

  if (options.tls.certificate.empty() != options.tls.key.empty()) {
    return Conflict("--tls-cert and --tls-key go together: give both or neither");
  }
  if (!options.tls.clientCa.empty() && options.tls.certificate.empty()) {
    return Conflict("--tls-client-ca needs TLS: give --tls-cert and --tls-key too");
  }
  return options;
}

}  // namespace xterm

/*
 * Turns the server's command line into one Options value, or into an exit status and a message
 * when the process should stop. ParseOptions first walks the arguments, checking each value's
 * syntax with the small parsers above it, and then checks the finished set for options that need
 * or exclude one another. Those parsers return an empty optional for bad text, and the caller
 * words the error. The second pass has to wait for the whole line, because options may come in
 * either order. Defaults that depend on other options are filled in during that pass too.
 */
#include "examples/server/options.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "xterm/access/header_login.h"
#include "xterm/base/ascii.h"
#include "xterm/protocol/session_token.h"
#include "xterm/files/base_path.h"

namespace xterm {
namespace {

// Help prints this with status 0, and Fail appends it to a syntax error. The names, limits and
// defaults in it are plain text, tied to nothing in the code: a change to a parser's range, or to
// a default such as the "nobody" set in ParseOptions, has to be repeated here by hand.
constexpr const char* kUsage =
    "Usage: xterm-server [options] [--] [program [arg...]]\n"
    "Each session runs program with its args, found on PATH, instead of a shell.\n"
    "  --address string\n"
    "    \tlisten only on this address: an IPv4 or IPv6 literal, or a name; repeatable (default every address)\n"
    "  --allowed-host string\n"
    "    \ta Host name that may reach the server besides IP literals; repeatable (default IP literals,\n"
    "    \tlocalhost, *.localhost and this machine's names)\n"
    "  --audit-log file\n"
    "    \tappend a JSON line for every login, refusal and session step to this file (created 0600 and\n"
    "    \treopened on SIGHUP), or to standard error for -\n"
    "  --base-path prefix\n"
    "    \tserve the page, its files and its WebSocket under this path, like /term (/term/, /term/ws);\n"
    "    \t/term redirects to /term/ and every other path answers 404 (default /)\n"
    "  --auth-header name\n"
    "    \tlog in as the user this header names, as a --trusted-proxy or the proxy on --unix-socket sends it;\n"
    "    \tany other peer is refused\n"
    "  --client-option KEY=VALUE\n"
    "    \tan option of the page's terminal widget: fontSize, fontFamily, lineHeight, letterSpacing,\n"
    "    \tcursorStyle (block, underline, bar), cursorBlink (true, false), scrollback (lines) or theme\n"
    "    \t(a JSON object of colours); repeatable; pages get it when they load\n"
    "  --credentials file\n"
    "    \trequire an HTTP Basic login from this htpasswd file (bcrypt, SHA-crypt or yescrypt hashes)\n"
    "  --cwd directory\n"
    "    \tthe working directory of each session's program or shell (default the server's)\n"
    "  --detach-timeout duration\n"
    "    \tkeep a session whose connection ended this long (like 90s, 10m, 1h) for its page to come back to;\n"
    "    \tpages that ask for it only (default 0: end it at once)\n"
    "  --env NAME=VALUE\n"
    "    \tset this variable in each session's environment; repeatable\n"
    "  --head-timeout duration\n"
    "    \twith a login or TLS: close a connection whose TLS handshake or request head takes longer\n"
    "    \t(from the connection, or from the request's first byte; 0: no limit) (default 10s)\n"
    "  --idle-timeout duration\n"
    "    \twith a login or TLS: close a connection idle this long between requests (0: no limit) (default 60s)\n"
    "  --instance name\n"
    "    \tput this name (1 to 16 of a-z and 0-9) and a '-' at the front of every kept-session token, so that\n"
    "    \ta proxy sends a page back to the server that keeps its shell; needs --detach-timeout\n"
    "  --kept-memory MiB\n"
    "    \twhat the screen models of kept sessions may hold together; needs --detach-timeout (default 256)\n"
    "  --max-detached int\n"
    "    \tthe most sessions kept without a connection; the oldest ends first, with a login the same user's;\n"
    "    \tneeds --detach-timeout (default 64)\n"
    "  --max-sessions int\n"
    "    \tthe most shells at once (default no limit; 256 with --detach-timeout)\n"
    "  --max-sessions-per-user int\n"
    "    \tthe most shells at once of each user that logged in; needs a login (default 32 with --pam or\n"
    "    \t--shell-user, else no limit)\n"
    "  --metrics address:port\n"
    "    \tserve Prometheus metrics at /metrics on this IP address and port (like 127.0.0.1:9101 or\n"
    "    \t[::1]:9101), a listener of its own without a login\n"
    "  --pam\n"
    "    \tlog in with the machine's own accounts through PAM (service xterm-server): each session is the\n"
    "    \tuser's login shell, as that user; needs root, which a helper process keeps while the network\n"
    "    \tprocess becomes --user. Root is refused unless --pam-allow-root\n"
    "  --pam-allow-root\n"
    "    \tlet root log in too; needs --pam\n"
    "  --pam-group group\n"
    "    \tonly members of this group may log in; needs --pam\n"
    "  --ping-interval duration\n"
    "    \tping every WebSocket this often (like 30s; at least 100ms) and close one that answered nothing\n"
    "    \tfor two intervals (default 0: no pings)\n"
    "  --once\n"
    "    \tserve one session; refuse others meanwhile, and stop when it ends\n"
    "  --port int\n"
    "    \thttp server port (default 23341)\n"
    "  --readonly\n"
    "    \tclients see the output and may resize, but their input and interrupts are dropped\n"
    "  --record directory\n"
    "    \trecord each session as an asciicast v2 file, directory/USER/DATE-SESSION.cast (mode 0600); the\n"
    "    \tdirectory must exist\n"
    "  --record-input\n"
    "    \talso record what clients type, passwords at prompts too; needs --record\n"
    "  --record-max-size size\n"
    "    \tstop a recording, with a note at its end, before it passes this size in bytes, or with K, M or G\n"
    "    \t(like 10M); needs --record (default no limit)\n"
    "  --shell-user name\n"
    "    \twith --credentials: run every session as this account's login shell, started by a helper that keeps\n"
    "    \troot while the network process becomes --user, so that the shells cannot read the server's files\n"
    "  --tls-cert file\n"
    "    \tserve HTTPS with this PEM certificate, chain after it; needs --tls-key\n"
    "  --tls-client-ca file\n"
    "    \talso require a client certificate signed by one of these PEM CAs\n"
    "  --tls-key file\n"
    "    \tthe PEM private key of --tls-cert\n"
    "  --trusted-proxy string\n"
    "    \ta reverse proxy, ADDR or ADDR/BITS, whose X-Forwarded-For names the client that failed logins\n"
    "    \tcount against, or whose --auth-header is believed; repeatable; needs --credentials, --pam or --auth-header\n"
    "  --unix-socket file\n"
    "    \tlisten on a Unix stream socket at this file, for a proxy on this machine; only there unless --port\n"
    "    \tor --address is given too, then beside TCP. A stale socket there is replaced; anything else there\n"
    "    \tis refused. Removed when the server stops\n"
    "  --unix-socket-mode mode\n"
    "    \tthe permission bits of --unix-socket's file, in octal; needs --unix-socket (default 0660)\n"
    "  --url-args\n"
    "    \tappend the arg values of the page's query (?arg=a&arg=b) to program's args; at most 16 of\n"
    "    \t256 bytes each; needs a program. A page opened from another site shows them and waits for Enter\n"
    "  --url-args-allow regex\n"
    "    \tan ECMAScript regular expression that every --url-args value must match whole; any other\n"
    "    \tvalue gets 400; needs --url-args\n"
    "  --user name\n"
    "    \tthe account the network process runs as, with --pam or --shell-user; never root (default nobody)\n"
    "  --version\n"
    "    \tprint the version and exit\n";

// Builds the result from a fresh Options, so nothing parsed so far leaks into it. On success
// ParseOptions never sets exitCode or message, which is how a result to run with differs from one
// to stop on.
Options Stop(int status, std::string message) {
  Options options;
  options.exitCode = status;
  options.message = std::move(message);
  return options;
}
// For a command line that cannot be read, such as an unknown flag or a malformed number: status 2,
// with the usage text after the message.
Options Fail(const std::string& line) { return Stop(2, line + "\n" + kUsage); }
// For options that are well formed but cannot be used, alone or together: status 1 and the one
// line only, since the message itself says what to change and the long usage text would bury it.
Options Conflict(const std::string& line) { return Stop(1, line + "\n"); }

// Whole decimal digits within [low, high].
std::optional<long long> Number(std::string_view value, long long low, long long high) {
  long long n = 0;
  // from_chars skips no spaces and takes no plus sign, and it reports overflow through ec instead
  // of wrapping. It does read a minus sign, so a negative number is kept out by low, which is 0 or
  // 1 in the calls here.
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // The end check refuses trailing text: "80x" parses as 80 but stops one character early. Empty
  // input fails through ec, so callers may pass what is left after cutting off a unit.
  if (ec != std::errc() || end != value.data() + value.size() || n < low || n > high) return std::nullopt;
  return n;
}

// Octal digits, with or without a leading 0, up to `high`.
std::optional<unsigned> Octal(std::string_view value, unsigned high) {
  unsigned n = 0;
  // Base 8 gives "660" and "0660" the same value, 432 in decimal. "689" stops at the 8 and fails
  // the end check, and an unsigned target makes from_chars refuse a minus sign.
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n, 8);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || n > high) return std::nullopt;
  return n;
}

// "ADDR:PORT" with an IPv4 literal, or "[ADDR]:PORT" with an IPv6 one; a
// port from 1.
std::optional<boost::asio::ip::tcp::endpoint> Endpoint(std::string_view value) {
  // The last colon is the one before the port, since an IPv6 address has colons of its own:
  // "[::1]:9101" splits into "[::1]" and "9101".
  const auto colon = value.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = value.substr(0, colon);
  // One character cannot be both brackets, so a bracketed host has at least two and the size() - 2
  // below cannot wrap. "[]" leaves an empty host, which make_address refuses.
  const bool bracketed = host.starts_with('[') && host.ends_with(']');
  if (bracketed) host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(host), ec);
  const auto port = Number(value.substr(colon + 1), 1, 65535);
  if (ec || !port || address.is_v6() != bracketed) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(address, static_cast<unsigned short>(*port));
}

// The longest duration: 30 days.
constexpr long long kMostSeconds = 30LL * 24 * 3600;

// A count with a unit, as in 90s, 10m or 1h; a bare 0 is allowed too.
std::optional<std::chrono::seconds> Duration(std::string_view value) {
  // Zero is the one count that may stand without a unit, because it means the same in all of them.
  // A bare "90" ends in a digit, gets scale 0 below and is refused.
  if (value == "0") return std::chrono::seconds(0);
  if (value.empty()) return std::nullopt;
  const char unit = value.back();
  const long long scale = unit == 's' ? 1 : unit == 'm' ? 60 : unit == 'h' ? 3600 : 0;
  if (scale == 0) return std::nullopt;
  // Dividing the limit by the scale keeps the product within 30 days, so it cannot overflow: at
  // most 720 for h, 43200 for m and 2592000 for s. "10m" gives 10 * 60 = 600 seconds.
  const auto count = Number(value.substr(0, value.size() - 1), 0, kMostSeconds / scale);
  if (!count) return std::nullopt;
  return std::chrono::seconds(*count * scale);
}

// A Duration, or a count of milliseconds as in 300ms; 0, or at least 100 ms.
std::optional<std::chrono::milliseconds> Interval(std::string_view value) {
  constexpr long long kLeast = 100;
  std::optional<std::chrono::milliseconds> interval;
  // This test has to come before Duration, which would take the final s of "300ms" as its unit and
  // then fail on "300m".
  if (value.ends_with("ms")) {
    if (const auto count = Number(value.substr(0, value.size() - 2), 0, kMostSeconds * 1000)) {
      interval = std::chrono::milliseconds(*count);
    }
  } else if (const auto seconds = Duration(value)) {
    interval = *seconds;
  }
  // Zero passes because it turns the interval off, while "50ms" is refused as too short. The check
  // stands after both branches, though whole seconds from Duration are either 0 or already above
  // the minimum.
  if (interval && interval->count() > 0 && interval->count() < kLeast) return std::nullopt;
  return interval;
}

// The largest --record-max-size: 1 TiB.
constexpr long long kMostBytes = 1LL << 40;

// A count of bytes, or of KiB, MiB or GiB with K, M or G after it.
std::optional<std::uint64_t> Size(std::string_view value) {
  if (value.empty()) return std::nullopt;
  const char unit = value.back();
  // A shift of 0 means no unit, and then the last character stays in the value: a digit parses as
  // part of the number, while any other letter makes Number fail.
  const int shift = unit == 'K' ? 10 : unit == 'M' ? 20 : unit == 'G' ? 30 : 0;
  if (shift > 0) value.remove_suffix(1);
  // The limit is shifted down as the result is shifted up, so the product stays within 1 TiB:
  // "1024G" is the largest with G, and "10M" gives 10 << 20 = 10485760. Zero is refused, which
  // lets ParseOptions read a recordMaxSize of 0 as no limit given.
  const auto count = Number(value, 1, kMostBytes >> shift);
  if (!count) return std::nullopt;
  return static_cast<std::uint64_t>(*count) << shift;
}

// NAME=VALUE, with NAME a shell variable's name: letters, digits and '_',
// not starting with a digit.
bool IsEnvironmentEntry(std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find('='));
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  // Without '=' the name is the whole entry, so the sizes are equal and the entry is refused. "A="
  // passes with an empty value, and "=x" fails on its empty name. The empty test must come before
  // name[0] is read.
  return name.size() < entry.size() && !name.empty() && letter(name[0]) &&
         std::all_of(name.begin(), name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

}  // namespace

// Goes through argv once, left to right, and returns at the first error, at help or at version, so
// "--port x --help" reports the port. Expects argc to be at least 1, as argv[0] is skipped and the
// program's words are taken from i up to argc.
Options ParseOptions(int argc, const char* const* argv) {
  Options options;
  // These three record that an option appeared at all. The fields behind them have values even
  // when nothing was given, so the checks after the loop could not tell a default from the same
  // value typed out.
  bool keptOptionGiven = false;  // one that needs --detach-timeout
  bool tcpGiven = false;         // --port or --address
  bool modeGiven = false;        // --unix-socket-mode
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    // The first word that is not an option starts the program, and what follows belongs to it: in
    // "--once ls -l" the -l goes to ls. A lone "-" counts as such a word too.
    if (arg.size() < 2 || arg[0] != '-') break;
    // One dash and two mean the same, so -port and --port are one option. The error messages name
    // it with a single dash.
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    const auto equals = arg.find('=');
    const std::string name(arg.substr(0, equals));
    if (name == "h" || name == "help") return Stop(0, kUsage);
    if (name == "version") return Stop(0, "xterm-server " XTERM_VERSION "\n");
    // The tables here and below map a name to the field it fills, so a plain option needs just a
    // row. At most one of the pointers is set for a name, and they point into the local options,
    // which stays in place until the return.
    bool* flag = name == "url-args"         ? &options.urlArguments
                 : name == "once"           ? &options.once
                 : name == "readonly"       ? &options.readonly
                 : name == "record-input"   ? &options.recordInput
                 : name == "pam"            ? &options.pam
                 : name == "pam-allow-root" ? &options.pamAllowRoot
                                            : nullptr;
    if (flag) {
      // A flag never takes the next word as its value, so "--once vim" leaves vim as the program.
      // "--once=false" is refused rather than read as a way to turn it off.
      if (equals != std::string_view::npos) return Fail("flag takes no value: -" + name);
      *flag = true;
      continue;
    }

    std::string* text = name == "tls-cert"        ? &options.tls.certificate
                        : name == "tls-key"       ? &options.tls.key
                        : name == "tls-client-ca" ? &options.tls.clientCa
                        : name == "credentials"   ? &options.credentials
                        : name == "audit-log"     ? &options.auditLog
                        : name == "cwd"           ? &options.cwd
                        : name == "instance"      ? &options.instance
                        : name == "unix-socket"   ? &options.unixSocket
                        : name == "record"        ? &options.record
                        : name == "pam-group"     ? &options.pamGroup
                        : name == "user"          ? &options.user
                        : name == "shell-user"    ? &options.shellUser
                        : name == "url-args-allow" ? &options.urlArgumentsPattern
                                                  : nullptr;
    std::vector<std::string>* list = name == "address"        ? &options.addresses
                                     : name == "allowed-host" ? &options.allowedHosts
                                     : name == "env"          ? &options.environment
                                                              : nullptr;
    std::chrono::seconds* duration = name == "detach-timeout" ? &options.detachTimeout
                                     : name == "head-timeout" ? &options.headTimeout
                                     : name == "idle-timeout" ? &options.idleTimeout
                                                              : nullptr;
    // Names with a parser of their own are listed here and again in the chain below, and a new one
    // needs both. The chain's last branch uses list without a test: a name let through here with
    // no branch below would reach it with a null pointer.
    if (!text && !list && !duration && name != "port" && name != "max-sessions" && name != "max-detached" &&
        name != "max-sessions-per-user" &&
        name != "trusted-proxy" && name != "kept-memory" && name != "ping-interval" &&
        name != "client-option" && name != "base-path" && name != "auth-header" &&
        name != "unix-socket-mode" && name != "record-max-size" && name != "metrics") {
      return Fail("flag provided but not defined: -" + name);
    }

    std::string_view value;
    if (equals != std::string_view::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < argc) {
      // The next word is taken whatever it looks like, so that "--audit-log -" works. It also
      // means that "--record --once" records into a directory called "--once".
      value = argv[++i];
    } else {
      return Fail("flag needs an argument: -" + name);
    }
    // Defined after value is settled, since it quotes value and name in the message. It returns
    // Fail's result, so a bad value ends with status 2 and the usage text.
    const auto invalid = [&](const char* why) {
      return Fail("invalid value \"" + std::string(value) + "\" for flag -" + name + ": " + why);
    };
    if (name == "port") {
      // Port 0 is accepted here, unlike in Endpoint, whose ports start at 1.
      const auto port = Number(value, 0, 65535);
      if (!port) return invalid("not a port number");
      options.port = static_cast<int>(*port);
      tcpGiven = true;
    } else if (name == "metrics") {
      const auto endpoint = Endpoint(value);
      if (!endpoint) return invalid("not ADDR:PORT with an IP address (IPv6 in brackets) and a port from 1");
      options.metrics = *endpoint;
    } else if (name == "unix-socket-mode") {
      const auto mode = Octal(value, 0777);
      if (!mode) return invalid("not octal permission bits from 0 to 0777");
      options.unixSocketMode = *mode;
      modeGiven = true;
    } else if (name == "record-max-size") {
      const auto size = Size(value);
      if (!size) return invalid("not a size from 1 byte up to 1024G, such as 4096, 512K, 10M or 1G");
      options.recordMaxSize = *size;
    } else if (name == "max-sessions") {
      const auto most = Number(value, 1, 1'000'000);
      if (!most) return invalid("not a count from 1");
      options.maxSessions = static_cast<std::size_t>(*most);
    } else if (name == "max-sessions-per-user") {
      const auto most = Number(value, 1, 1'000'000);
      if (!most) return invalid("not a count from 1");
      options.maxSessionsPerUser = static_cast<std::size_t>(*most);
    } else if (name == "max-detached") {
      const auto most = Number(value, 1, 1'000'000);
      if (!most) return invalid("not a count from 1");
      options.maxDetached = static_cast<std::size_t>(*most);
      keptOptionGiven = true;
    } else if (name == "kept-memory") {
      const auto mebibytes = Number(value, 1, 1'000'000);
      if (!mebibytes) return invalid("not a count of MiB from 1");
      options.keptMemoryMiB = static_cast<std::size_t>(*mebibytes);
      keptOptionGiven = true;
    } else if (name == "ping-interval") {
      const auto interval = Interval(value);
      if (!interval) return invalid("not a duration such as 300ms, 30s or 1m, from 100ms up to 30 days");
      options.pingInterval = *interval;
    } else if (duration) {
      const auto timeout = Duration(value);
      if (!timeout) return invalid("not a duration such as 90s, 10m or 1h, up to 30 days");
      *duration = *timeout;
    } else if (name == "client-option") {
      // The result holds either the parsed option or a string with the complete error message,
      // which is passed on as it is, without the usage text.
      auto parsed = ParseClientOption(value);
      if (auto* why = std::get_if<std::string>(&parsed)) return Stop(1, *why + "\n");
      auto& option = std::get<ClientOption>(parsed);
      // A key given again takes the later value.
      const auto same = std::find_if(options.clientOptions.begin(), options.clientOptions.end(),
                                     [&](const ClientOption& o) { return o.key == option.key; });
      // The replacement keeps the place of the first one: fontSize=12, cursorBlink=true,
      // fontSize=14 ends as fontSize=14, cursorBlink=true. Keys in the list therefore stay unique.
      if (same != options.clientOptions.end()) {
        *same = std::move(option);
      } else {
        options.clientOptions.push_back(std::move(option));
      }
    } else if (name == "base-path") {
      // The fault text is a phrase that completes "it ...", and an empty result means the path is
      // acceptable. The path is trimmed after this check, so the message shows what the user
      // typed.
      if (const auto fault = BasePathFault(value)) {
        return Conflict("--base-path \"" + Shown(value) + "\": not a clean absolute path: it " + *fault);
      }
      options.basePath = TrimBasePath(value);
    } else if (name == "auth-header") {
      if (!IsFieldName(value)) return invalid("not a header name");
      options.authHeader = value;
    } else if (name == "trusted-proxy") {
      const auto proxy = ParseTrustedProxy(value);
      if (!proxy) return invalid("not an IP address or ADDR/BITS");
      options.trustedProxies.push_back(*proxy);
    } else if (value.empty()) {
      return invalid("empty");
    } else if (name == "env" && !IsEnvironmentEntry(value)) {
      return Conflict("--env " + std::string(value) +
                      ": not NAME=VALUE with NAME of letters, digits and _, not starting with a digit");
    } else if (text) {
      *text = value;
    } else {
      list->emplace_back(value);
    }
  }

  // i stands at the first word that is not an option, just past a "--", or at argc if there is
  // none; then program is empty and sessions run a shell.
  options.program.assign(argv + i, argv + argc);

  if (options.urlArguments && options.program.empty()) {
    return Conflict("--url-args needs a program: arguments are never given to the shell");
  }
  if (!options.urlArgumentsPattern.empty()) {
    if (!options.urlArguments) return Conflict("--url-args-allow needs --url-args: it checks the page's arguments");
    try {
      // Compiled once at startup, so a malformed pattern stops the server with a message before it
      // serves a page.
      options.urlArgumentsAllowed.emplace(options.urlArgumentsPattern, std::regex::ECMAScript);
    } catch (const std::regex_error& error) {
      return Conflict("--url-args-allow \"" + Shown(options.urlArgumentsPattern) +
                      "\": not an ECMAScript regular expression: " + error.what());
    }
  }
  // True when exactly one of the two is given. From here on a certificate implies a key, so the
  // later checks test the certificate alone to see whether TLS is on.
  if (options.tls.certificate.empty() != options.tls.key.empty()) {
    return Conflict("--tls-cert and --tls-key go together: give both or neither");
  }
  if (!options.tls.clientCa.empty() && options.tls.certificate.empty()) {
    return Conflict("--tls-client-ca needs TLS: give --tls-cert and --tls-key too");
  }
  // login covers the two logins that --pam excludes, and anyLogin adds --pam itself. Checks that
  // just need a known user test anyLogin; the one that keeps --pam apart has to test login.
  const bool login = !options.credentials.empty() || !options.authHeader.empty();
  const bool anyLogin = login || options.pam;
  if (!options.authHeader.empty() && !options.credentials.empty()) {
    return Conflict("--auth-header and --credentials are two logins: give one of them");
  }
  // The header is believed from a trusted proxy or over the Unix socket. With neither there would
  // be no peer able to log in.
  if (!options.authHeader.empty() && options.trustedProxies.empty() && options.unixSocket.empty()) {
    return Conflict(
        "--auth-header needs a proxy to believe: give --trusted-proxy, or --unix-socket for a proxy on this machine");
  }
  if (!options.trustedProxies.empty() && !anyLogin) {
    return Conflict(
        "--trusted-proxy needs --credentials or --auth-header: only failed logins and a proxy's login take its word");
  }
  if (options.pam && login) {
    return Conflict("--pam is a login of its own: give no --credentials or --auth-header with it");
  }
  if (options.pam && !options.program.empty()) {
    return Conflict("--pam runs each user's login shell: give no program with it");
  }
  if (!options.pam && (options.pamAllowRoot || !options.pamGroup.empty())) {
    return Conflict("--pam-allow-root and --pam-group need --pam: they say who may log in with it");
  }
  // Since --pam with --credentials was refused above, this also rules out --shell-user with --pam.
  // At most one of the two therefore asks for the helper below.
  if (!options.shellUser.empty() && options.credentials.empty()) {
    return Conflict("--shell-user needs --credentials: it runs the shells of their logins");
  }
  if (!options.shellUser.empty() && !options.program.empty()) {
    return Conflict("--shell-user runs its user's login shell: give no program with it");
  }
  if (options.shellUser == "root") return Conflict("--shell-user root: the shells would hold the server's files");
  const bool helper = options.pam || !options.shellUser.empty();
  if (!helper && !options.user.empty()) {
    return Conflict(
        "--user needs --pam or --shell-user: only then does a helper keep root while the server gives it up");
  }
  if (options.user == "root") return Conflict("--user root: the network process must not run as root");
  // Set only when there is a helper, so user stays empty otherwise, and no later code needs to
  // supply the default again.
  if (helper && options.user.empty()) options.user = "nobody";
  if (options.maxSessionsPerUser && !anyLogin) {
    return Conflict("--max-sessions-per-user needs a login: --credentials, --pam or --auth-header name the user");
  }
  // Sessions that run through the helper get a limit per user even if none was asked for. With
  // --credentials or --auth-header alone the field stays unset, which means no limit.
  if (helper && !options.maxSessionsPerUser) options.maxSessionsPerUser = kSessionsPerUser;
  // Tests the duration rather than the option's presence, so an explicit "--detach-timeout 0"
  // counts as keeping no sessions.
  if (keptOptionGiven && options.detachTimeout.count() == 0) {
    return Conflict("--max-detached and --kept-memory need --detach-timeout: without it no session is kept");
  }
  if (!options.instance.empty() && !IsInstanceName(options.instance)) {
    return Conflict("--instance " + options.instance + ": not 1 to 16 lowercase letters and digits");
  }
  if (!options.instance.empty() && options.detachTimeout.count() == 0) {
    return Conflict("--instance needs --detach-timeout: it names the tokens of kept sessions");
  }
  // The fields are compared with a default Options instead of using a flag, so typing out the
  // default, such as "--idle-timeout 60s", passes without a login or TLS.
  const Options defaults;
  const bool deadlinesGiven =
      options.headTimeout != defaults.headTimeout || options.idleTimeout != defaults.idleTimeout;
  if (deadlinesGiven && !anyLogin && options.tls.certificate.empty()) {
    return Conflict(
        "--head-timeout and --idle-timeout need --credentials, --auth-header or TLS: without them there is no deadline");
  }
  if (modeGiven && options.unixSocket.empty()) {
    return Conflict("--unix-socket-mode needs --unix-socket: it is the mode of that socket's file");
  }
  // A size above 0 can stand for the option being given because Size accepts nothing below 1.
  if ((options.recordInput || options.recordMaxSize > 0) && options.record.empty()) {
    return Conflict("--record-input and --record-max-size need --record: without it nothing is recorded");
  }
  // A Unix socket on its own turns TCP off. tcpGiven is set by --port alone, while --address shows
  // through its list: "--unix-socket s" gives false, and adding "--port 8080" or "--address ::1"
  // gives true.
  options.tcp = options.unixSocket.empty() || tcpGiven || !options.addresses.empty();
  // Kept sessions hold their shells with no page connected, so the total gets a cap unless the
  // user chose one. Without --detach-timeout an unset maxSessions stays unset, meaning no limit.
  if (options.detachTimeout.count() > 0 && !options.maxSessions) options.maxSessions = kKeptSessionCap;
  return options;
}

}  // namespace xterm

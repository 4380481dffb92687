#include "examples/server/options.h"

#include <gtest/gtest.h>

#include <regex>

#include <vector>

namespace xterm {
namespace {

// Takes the list by value because it adds to it. ParseOptions skips argv[0] as the program's own
// name, so without the inserted entry the first argument under test would be lost.
Options Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "xterm-server");
  return ParseOptions(static_cast<int>(args.size()), args.data());
}

// Covers both dashes, with '=' and with a separate value, and both ends of the range.
TEST(ParseOptions, AcceptsEachSpellingOfPort) {
  struct Case {
    std::vector<const char*> args;
    int port;
  };
  // The last two rows hold the border between options and program: "extra" ends the options after
  // the port is set, and after "--" the words "--port 1" belong to the program, so the default
  // port stays.
  const Case cases[] = {
      {{}, 23341},
      {{"--port", "9000"}, 9000},
      {{"--port=9000"}, 9000},
      {{"-port", "9000"}, 9000},
      {{"-port=0"}, 0},
      {{"--port", "65535", "extra"}, 65535},
      {{"--", "--port", "1"}, 23341},
  };
  for (const auto& c : cases) {
    const Options options = Parse(c.args);
    // An unexpected stop prints its own message, which says which rule refused the row.
    EXPECT_FALSE(options.exitCode.has_value()) << options.message;
    EXPECT_EQ(options.port, c.port);
  }
}

// One long command line that keeps every rule between options: the client CA comes with a
// certificate and key, and the deadlines come with a login.
TEST(ParseOptions, AcceptsTheOptInOptionsInEachSpelling) {
  const Options options = Parse({"--address", "127.0.0.1", "-address=::1", "--tls-cert=c.pem", "-tls-key", "k.pem",
                                 "--tls-client-ca", "ca.pem", "--credentials=users", "--allowed-host", "a.example",
                                 "-allowed-host=b.example", "--max-sessions", "3", "--head-timeout=5s",
                                 "-idle-timeout", "2m"});
  ASSERT_FALSE(options.exitCode.has_value()) << options.message;
  // Repeated options must pile up in the order given, whichever spelling each one used.
  EXPECT_EQ(options.addresses, (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(options.tls.certificate, "c.pem");
  EXPECT_EQ(options.tls.key, "k.pem");
  EXPECT_EQ(options.tls.clientCa, "ca.pem");
  EXPECT_EQ(options.credentials, "users");
  EXPECT_EQ(options.allowedHosts, (std::vector<std::string>{"a.example", "b.example"}));
  // maxSessions is an optional, so this fails both when it is empty and when it holds another
  // number.
  EXPECT_EQ(options.maxSessions, 3u);
  EXPECT_EQ(options.headTimeout.count(), 5);
  // "2m" is stored in seconds: 2 * 60 = 120.
  EXPECT_EQ(options.idleTimeout.count(), 120);

  const Options defaults = Parse({});
  EXPECT_TRUE(defaults.addresses.empty() && defaults.tls.certificate.empty() && defaults.credentials.empty() &&
              defaults.allowedHosts.empty() && !defaults.maxSessions);
  EXPECT_EQ(defaults.headTimeout.count(), 10);
  EXPECT_EQ(defaults.idleTimeout.count(), 60);
  // Zero turns a deadline off; TLS alone is enough for them.
  const Options off = Parse({"--tls-cert=c.pem", "--tls-key=k.pem", "--head-timeout=0", "--idle-timeout=0s"});
  ASSERT_FALSE(off.exitCode.has_value()) << off.message;
  // Durations are never negative here, so a sum of 0 means that both are 0.
  EXPECT_EQ(off.headTimeout.count() + off.idleTimeout.count(), 0);
}

// The rows include --credentials because trusted proxies are refused without a login.
TEST(ParseOptions, TrustedProxiesAreAddressesOrNetworks) {
  const Options options = Parse({"--credentials=u", "--trusted-proxy", "127.0.0.1", "-trusted-proxy=10.1.2.3/8",
                                 "--trusted-proxy=2001:db8::/32", "--trusted-proxy=::ffff:192.0.2.1"});
  ASSERT_FALSE(options.exitCode.has_value()) << options.message;
  namespace ip = boost::asio::ip;
  const std::vector<TrustedProxy> expected = {
      ip::make_network_v4("127.0.0.1/32"), ip::make_network_v4("10.0.0.0/8"), ip::make_network_v6("2001:db8::/32"),
      ip::make_network_v4("192.0.2.1/32")};
  EXPECT_EQ(options.trustedProxies, expected);
  EXPECT_TRUE(Parse({}).trustedProxies.empty());
}

TEST(ParseOptions, AuthHeaderNeedsATrustedProxyAndNoCredentials) {
  // The head timeout is part of this case because a login by a proxy must count as a login for the
  // deadlines as well, without --credentials or TLS.
  const Options options = Parse({"--auth-header", "X-Remote-User", "--trusted-proxy=127.0.0.1", "--head-timeout=5s"});
  ASSERT_FALSE(options.exitCode.has_value()) << options.message;
  EXPECT_EQ(options.authHeader, "X-Remote-User");
  EXPECT_EQ(options.headTimeout.count(), 5);
  // The name is kept as typed, and an underscore is allowed in it.
  EXPECT_EQ(Parse({"-auth-header=remote_user", "-trusted-proxy", "::1"}).authHeader, "remote_user");
  // The proxy on the Unix socket is believed without a --trusted-proxy.
  EXPECT_EQ(Parse({"--auth-header", "X-User", "--unix-socket", "/run/x.sock"}).authHeader, "X-User");
  EXPECT_TRUE(Parse({}).authHeader.empty());
}

TEST(ParseOptions, PamIsALoginOfItsOwnWithAnUnprivilegedUser) {
  const Options options = Parse({"--pam", "--pam-group=staff", "-pam-allow-root", "--user", "xterm",
                                 "--trusted-proxy=127.0.0.1", "--head-timeout=5s"});
  ASSERT_FALSE(options.exitCode.has_value()) << options.message;
  EXPECT_TRUE(options.pam && options.pamAllowRoot);
  EXPECT_EQ(options.pamGroup, "staff");
  EXPECT_EQ(options.user, "xterm");
  EXPECT_EQ(options.headTimeout.count(), 5);
  // The network process becomes nobody unless told otherwise.
  const Options plain = Parse({"--pam"});
  ASSERT_FALSE(plain.exitCode.has_value()) << plain.message;
  EXPECT_EQ(plain.user, "nobody");
  EXPECT_FALSE(plain.pamAllowRoot);
  EXPECT_TRUE(plain.pamGroup.empty());
  const Options none = Parse({});
  EXPECT_TRUE(!none.pam && none.user.empty() && none.shellUser.empty());
  // --shell-user has a helper too, so the network process gives up root.
  const Options shells = Parse({"--credentials=u", "--shell-user", "www-data"});
  ASSERT_FALSE(shells.exitCode.has_value()) << shells.message;
  EXPECT_EQ(shells.shellUser, "www-data");
  EXPECT_EQ(shells.user, "nobody");
  EXPECT_EQ(Parse({"--credentials=u", "--shell-user=www-data", "--user=xterm"}).user, "xterm");
}

TEST(ParseOptions, DetachTimeoutTakesSecondsMinutesOrHours) {
  // 720h is exactly the limit of 30 days, 2,592,000 seconds. Zero is taken with and without a
  // unit.
  const std::pair<const char*, long long> cases[] = {
      {"--detach-timeout=90s", 90}, {"--detach-timeout=10m", 600}, {"--detach-timeout=1h", 3600},
      {"--detach-timeout=0", 0},    {"--detach-timeout=0s", 0},    {"--detach-timeout=720h", 720 * 3600},
  };
  for (const auto& [arg, seconds] : cases) {
    const Options options = Parse({arg});
    ASSERT_FALSE(options.exitCode.has_value()) << arg << ": " << options.message;
    EXPECT_EQ(options.detachTimeout.count(), seconds) << arg;
  }
  // The options for kept sessions are accepted only beside a --detach-timeout that isn't 0, hence
  // the 1m.
  const Options options = Parse({"-detach-timeout", "1m", "--max-detached", "5", "--kept-memory=64"});
  ASSERT_FALSE(options.exitCode.has_value()) << options.message;
  EXPECT_EQ(options.maxDetached, 5u);
  EXPECT_EQ(options.keptMemoryMiB, 64u);
  EXPECT_EQ(Parse({}).keptMemoryMiB, 256u);
  EXPECT_EQ(Parse({}).detachTimeout.count(), 0);
  EXPECT_EQ(Parse({}).maxDetached, 64u);
  EXPECT_EQ(Parse({"--detach-timeout=1m", "--instance", "web2"}).instance, "web2");
  // --instance stands before the option it needs: the dependency is checked after all options are
  // read, so this order must pass too.
  EXPECT_EQ(Parse({"--instance=a", "--detach-timeout=1m"}).instance, "a");
  EXPECT_TRUE(Parse({}).instance.empty());
}

TEST(ParseOptions, PingIntervalTakesMillisecondsToo) {
  // "300ms" must not be taken for a count of seconds or minutes, and 100ms is the smallest
  // interval that isn't 0. The expected numbers are milliseconds, so 2m is 120,000.
  const std::pair<const char*, long long> cases[] = {
      {"--ping-interval=30s", 30'000}, {"--ping-interval=300ms", 300}, {"--ping-interval=100ms", 100},
      {"--ping-interval=2m", 120'000}, {"--ping-interval=0", 0},       {"--ping-interval=0ms", 0},
  };
  for (const auto& [arg, milliseconds] : cases) {
    const Options options = Parse({arg});
    ASSERT_FALSE(options.exitCode.has_value()) << arg << ": " << options.message;
    EXPECT_EQ(options.pingInterval.count(), milliseconds) << arg;
  }
  EXPECT_EQ(Parse({}).pingInterval.count(), 0);
}

// The cap is filled in just when sessions can be kept and no limit was given.
TEST(ParseOptions, KeptSessionsHaveACapUnlessOneIsGiven) {
  // A timeout of 0 brings no cap. The last row gives a limit above kKeptSessionCap and before the
  // timeout: the cap is a default, not a ceiling, and the order doesn't matter.
  const std::pair<std::vector<const char*>, std::optional<std::size_t>> cases[] = {
      {{}, std::nullopt},
      {{"--detach-timeout", "0"}, std::nullopt},
      {{"--max-sessions", "9"}, 9},
      {{"--detach-timeout", "1m"}, kKeptSessionCap},
      {{"--detach-timeout", "1m", "--max-sessions", "9"}, 9},
      {{"--max-sessions", "1000", "--detach-timeout", "1m"}, 1000},
  };
  for (const auto& [args, cap] : cases) {
    const Options options = Parse(args);
    ASSERT_FALSE(options.exitCode.has_value()) << options.message;
    // front() on an empty vector is undefined, so the row without arguments gets an empty label.
    EXPECT_EQ(options.maxSessions, cap) << (args.empty() ? "" : args.front());
  }
}

TEST(ParseOptions, LoginsOfTheMachinesAccountsHaveACapPerUserUnlessOneIsGiven) {
  const std::pair<std::vector<const char*>, std::optional<std::size_t>> cases[] = {
      {{}, std::nullopt},
      {{"--credentials", "u"}, std::nullopt},
      {{"--pam"}, kSessionsPerUser},
      {{"--credentials", "u", "--shell-user", "www-data"}, kSessionsPerUser},
      {{"--pam", "--max-sessions-per-user", "3"}, 3},
      {{"--credentials", "u", "--max-sessions-per-user=2"}, 2},
  };
  for (const auto& [args, cap] : cases) {
    const Options options = Parse(args);
    ASSERT_FALSE(options.exitCode.has_value()) << options.message;
    EXPECT_EQ(options.maxSessionsPerUser, cap) << (args.empty() ? "" : args.back());
  }
}

TEST(ParseOptions, WhatFollowsTheOptionsIsTheProgramAndItsArguments) {
  struct Case {
    std::vector<const char*> args;
    std::vector<std::string> program;
  };
  const Case cases[] = {
      {{}, {}},
      {{"--"}, {}},
      {{"htop"}, {"htop"}},
      {{"--port", "9000", "tmux", "new", "-A", "-s", "main"}, {"tmux", "new", "-A", "-s", "main"}},
      {{"--once", "sh", "--port", "1"}, {"sh", "--port", "1"}},
      {{"--", "--port", "1"}, {"--port", "1"}},
      {{"--url-args", "--", "ls", "-l", "--"}, {"ls", "-l", "--"}},
      {{"-"}, {"-"}},
  };
  for (const auto& c : cases) {
    const Options options = Parse(c.args);
    ASSERT_FALSE(options.exitCode.has_value()) << options.message;
    EXPECT_EQ(options.program, c.program) << (c.args.empty() ? "" : c.args.front());
  }
  const Options options = Parse({"--cwd", "/srv", "--env", "A=1", "--env=B=", "-env", "C=x=y", "--once",
                                 "-url-args", "cat"});
  ASSERT_FALSE(options.exitCode.has_value()) << options.message;
  EXPECT_EQ(options.cwd, "/srv");
  EXPECT_EQ(options.environment, (std::vector<std::string>{"A=1", "B=", "C=x=y"}));
  EXPECT_TRUE(options.once && options.urlArguments);
  EXPECT_FALSE(options.urlArgumentsAllowed.has_value());
  const Options allowing = Parse({"--url-args", "--url-args-allow", "[a-z]+", "cat"});
  ASSERT_FALSE(allowing.exitCode.has_value()) << allowing.message;
  ASSERT_TRUE(allowing.urlArgumentsAllowed.has_value());
  EXPECT_TRUE(std::regex_match("main", *allowing.urlArgumentsAllowed));
  EXPECT_FALSE(std::regex_match("main2", *allowing.urlArgumentsAllowed));
  const Options defaults = Parse({});
  EXPECT_TRUE(defaults.cwd.empty() && defaults.environment.empty() && !defaults.once && !defaults.urlArguments);
}

TEST(ParseOptions, ContradictionsStopWithStatusOneAndOneLine) {
  struct Case {
    std::vector<const char*> args;
    const char* names;
  };
  const Case cases[] = {
      {{"--tls-cert", "c.pem"}, "--tls-key"},
      {{"--tls-key", "k.pem"}, "--tls-cert"},
      {{"--tls-client-ca", "ca.pem"}, "--tls-client-ca"},
      {{"--tls-key", "k.pem", "--tls-client-ca", "ca.pem"}, "--tls-cert"},
      {{"--max-detached", "3"}, "--detach-timeout"},
      {{"--head-timeout", "5s"}, "--credentials"},
      {{"--idle-timeout=0", "--allowed-host", "a.example"}, "--credentials"},
      {{"--trusted-proxy", "127.0.0.1"}, "--trusted-proxy"},
      {{"--auth-header", "X-User"}, "--trusted-proxy"},
      {{"--auth-header", "X-User", "--trusted-proxy", "127.0.0.1", "--credentials", "u"}, "--credentials"},
      {{"--max-detached", "64"}, "--detach-timeout"},
      {{"--max-detached=64", "--detach-timeout", "0"}, "--detach-timeout"},
      {{"--kept-memory", "256"}, "--detach-timeout"},
      {{"--url-args"}, "--url-args"},
      {{"--url-args", "--"}, "--url-args"},
      {{"--url-args-allow", "[a-z]+", "cat"}, "--url-args"},
      {{"--url-args", "--url-args-allow", "(unclosed", "cat"}, "--url-args-allow"},
      {{"--url-args", "--url-args-allow=a{2,1}", "cat"}, "--url-args-allow"},
      {{"--env", "1A=x", "cat"}, "--env"},
      {{"--env=NO_VALUE"}, "--env"},
      {{"--env", "=x"}, "--env"},
      {{"--env", "A-B=x"}, "--env"},
      {{"--instance", "a"}, "--detach-timeout"},
      {{"--instance", "a", "--detach-timeout", "0"}, "--detach-timeout"},
      {{"--instance", "Web", "--detach-timeout", "1m"}, "--instance"},
      {{"--instance", "web-1", "--detach-timeout", "1m"}, "--instance"},
      {{"--instance", "abcdefghijklmnopq", "--detach-timeout", "1m"}, "--instance"},
      {{"--base-path", "term"}, "--base-path \"term\": not a clean absolute path"},
      {{"--base-path="}, "--base-path"},
      {{"--base-path", "/a/../b"}, "--base-path"},
      {{"--base-path=/a\nb"}, "\"/a?b\""},
      {{"--unix-socket-mode", "0600"}, "--unix-socket"},
      {{"--record-input"}, "--record"},
      {{"--record-max-size", "10M"}, "--record"},
      {{"--pam", "--credentials", "u"}, "--pam"},
      {{"--pam", "--auth-header", "X-User", "--trusted-proxy", "127.0.0.1"}, "--pam"},
      {{"--pam", "vim"}, "--pam"},
      {{"--pam-allow-root"}, "--pam"},
      {{"--pam-group", "staff"}, "--pam"},
      {{"--user", "www-data"}, "--user needs --pam"},
      {{"--credentials", "u", "--user", "www-data"}, "--user needs --pam"},
      {{"--pam", "--user", "root"}, "--user root"},
      {{"--shell-user", "www-data"}, "--shell-user needs --credentials"},
      {{"--shell-user", "www-data", "--credentials", "u", "vim"}, "--shell-user"},
      {{"--shell-user", "root", "--credentials", "u"}, "--shell-user root"},
      {{"--auth-header", "X-User", "--unix-socket", "s", "--shell-user", "www-data"}, "--shell-user"},
      {{"--max-sessions-per-user", "3"}, "--max-sessions-per-user needs a login"},
  };
  for (const auto& c : cases) {
    const Options options = Parse(c.args);
    ASSERT_TRUE(options.exitCode.has_value()) << c.names;
    EXPECT_EQ(*options.exitCode, 1);
    EXPECT_NE(options.message.find(c.names), std::string::npos) << options.message;
    EXPECT_EQ(options.message.find('\n'), options.message.size() - 1) << options.message;
  }
}

TEST(ParseOptions, RejectsMalformedCommandLines) {
  const std::vector<const char*> cases[] = {
      {"--port"}, {"--port", "x"}, {"--port=65536"}, {"--port=-1"}, {"--port="}, {"--port", "80x"}, {"--verbose"},
      {"--max-sessions", "0"}, {"--max-sessions=-2"}, {"--max-sessions", "x"}, {"--address="}, {"--credentials"},
      {"--tls-cert="}, {"--detach-timeout", "10"}, {"--detach-timeout=1d"}, {"--detach-timeout=s"},
      {"--detach-timeout=-5s"}, {"--detach-timeout=721h"}, {"--max-detached=0"}, {"--head-timeout", "10"},
      {"--idle-timeout=1d"}, {"--head-timeout="}, {"--kept-memory=0"}, {"--kept-memory", "1G"},
      {"--credentials=u", "--trusted-proxy", "proxy.example"}, {"--credentials=u", "--trusted-proxy=10.0.0.0/33"},
      {"--credentials=u", "--trusted-proxy=::1/129"}, {"--credentials=u", "--trusted-proxy=10.0.0.1/"},
      {"--credentials=u", "--trusted-proxy="}, {"--ping-interval=99ms"}, {"--ping-interval", "30"},
      {"--ping-interval=1.5s"}, {"--ping-interval=ms"}, {"--ping-interval=-1s"}, {"--ping-interval=721h"},
      {"--auth-header"}, {"--auth-header=", "--trusted-proxy=127.0.0.1"},
      {"--auth-header", "X User", "--trusted-proxy=127.0.0.1"}, {"--auth-header=X-User:", "--trusted-proxy=127.0.0.1"},
      {"--once=true"}, {"--url-args=1", "cat"}, {"--cwd="}, {"--cwd"}, {"--env"}, {"--env="},
      {"--unix-socket="}, {"--unix-socket"}, {"--unix-socket=s", "--unix-socket-mode=0778"},
      {"--unix-socket=s", "--unix-socket-mode=1777"}, {"--unix-socket=s", "--unix-socket-mode=rw"},
      {"--unix-socket=s", "--unix-socket-mode=-1"}, {"--unix-socket=s", "--unix-socket-mode="},
      {"--record="}, {"--record"}, {"--record=d", "--record-input=yes"}, {"--record=d", "--record-max-size=0"},
      {"--record=d", "--record-max-size=10m"}, {"--record=d", "--record-max-size=10MB"},
      {"--record=d", "--record-max-size=M"}, {"--record=d", "--record-max-size=-1"},
      {"--record=d", "--record-max-size=1.5G"}, {"--record=d", "--record-max-size=1025G"},
      {"--record=d", "--record-max-size="},
      {"--pam=yes"}, {"--pam", "--pam-allow-root=1"}, {"--pam", "--pam-group"}, {"--pam", "--pam-group="},
      {"--pam", "--user"}, {"--pam", "--user="}, {"--credentials=u", "--shell-user"},
      {"--credentials=u", "--shell-user="}, {"--pam", "--max-sessions-per-user", "0"},
      {"--pam", "--max-sessions-per-user=x"},
  };
  for (const auto& args : cases) {
    const Options options = Parse(args);
    ASSERT_TRUE(options.exitCode.has_value());
    EXPECT_EQ(*options.exitCode, 2);
    EXPECT_NE(options.message.find("Usage:"), std::string::npos);
  }
}

// A stored prefix never ends in '/', so "/" gives the same empty string as no option at all.
TEST(ParseOptions, BasePathDropsItsTrailingSlash) {
  const std::pair<std::vector<const char*>, std::string_view> cases[] = {
      {{}, ""},
      {{"--base-path", "/term"}, "/term"},
      {{"--base-path=/term/"}, "/term"},
      {{"-base-path", "/a/b"}, "/a/b"},
      {{"--base-path", "/"}, ""},
  };
  for (const auto& [args, prefix] : cases) {
    const Options options = Parse(args);
    ASSERT_FALSE(options.exitCode.has_value()) << options.message;
    EXPECT_EQ(options.basePath, prefix);
  }
}

// Which listeners are on follows from which options were given, not from their values.
TEST(ParseOptions, AUnixSocketAloneTakesThePlaceOfTcp) {
  struct Case {
    std::vector<const char*> args;
    bool tcp;
    unsigned mode;
  };
  // Row three gives the default port and still turns TCP on, since naming --port is what counts.
  // "600" and "0600" are the same mode. Mode 0 is a real value and must not be mistaken for "not
  // given", which would be 0660.
  const Case cases[] = {
      {{}, true, 0660},
      {{"--unix-socket", "/run/x.sock"}, false, 0660},
      {{"--unix-socket=/run/x.sock", "--port", "23341"}, true, 0660},
      {{"--unix-socket=/run/x.sock", "--address", "127.0.0.1"}, true, 0660},
      {{"--unix-socket=/run/x.sock", "--unix-socket-mode", "600"}, false, 0600},
      {{"-unix-socket", "/run/x.sock", "-unix-socket-mode=0777", "-port=0"}, true, 0777},
      {{"--unix-socket=/run/x.sock", "--unix-socket-mode", "0"}, false, 0},
  };
  for (const Case& c : cases) {
    const Options options = Parse(c.args);
    ASSERT_FALSE(options.exitCode.has_value()) << options.message;
    // The label is just the number of arguments, enough to narrow down the row that failed.
    EXPECT_EQ(options.tcp, c.tcp) << c.args.size();
    EXPECT_EQ(options.unixSocketMode, c.mode) << c.args.size();
  }
  EXPECT_EQ(Parse({"--unix-socket", "/run/x.sock"}).unixSocket, "/run/x.sock");
}

TEST(ParseOptions, ReadOnlyIsAFlag) {
  EXPECT_FALSE(Parse({}).readonly);
  // The flag must not take "--port" as its value, so the port is checked as well.
  const Options options = Parse({"--readonly", "--port", "9000"});
  ASSERT_FALSE(options.exitCode.has_value()) << options.message;
  EXPECT_TRUE(options.readonly);
  EXPECT_EQ(options.port, 9000);
  EXPECT_TRUE(Parse({"-readonly"}).readonly);
  // Even "=true" is refused: a flag is on by being there, and its value would have no meaning.
  const Options valued = Parse({"--readonly=true"});
  ASSERT_TRUE(valued.exitCode.has_value());
  EXPECT_EQ(*valued.exitCode, 2);
}

TEST(ParseOptions, RecordTakesADirectoryAnInputFlagAndASize) {
  const Options defaults = Parse({});
  EXPECT_TRUE(defaults.record.empty() && !defaults.recordInput && defaults.recordMaxSize == 0);
  const Options options = Parse({"--record", "/var/log/casts", "-record-input"});
  ASSERT_FALSE(options.exitCode.has_value()) << options.message;
  EXPECT_EQ(options.record, "/var/log/casts");
  EXPECT_TRUE(options.recordInput);
  EXPECT_EQ(options.recordMaxSize, 0u);
  const std::pair<const char*, std::uint64_t> sizes[] = {
      {"1", 1}, {"4096", 4096}, {"512K", 512ULL << 10}, {"10M", 10ULL << 20}, {"1G", 1ULL << 30},
      {"1024G", 1ULL << 40}, {"1099511627776", 1ULL << 40},
  };
  for (const auto& [text, bytes] : sizes) {
    const Options sized = Parse({"--record=d", "--record-max-size", text});
    ASSERT_FALSE(sized.exitCode.has_value()) << text << ": " << sized.message;
    EXPECT_EQ(sized.recordMaxSize, bytes) << text;
  }
}

// A client option is stored as a key and a piece of finished JSON, so the rows compare the exact
// text.
TEST(ParseOptions, ClientOptionsBecomeJsonValues) {
  struct Case {
    const char* arg;
    const char* key;
    const char* json;
  };
  // Numbers are written the way JSON allows: "014" becomes 14, as a leading zero isn't valid
  // there. Text is quoted, with quotes and backslashes escaped, and only the first '=' splits, so
  // a font name may hold another. In a theme the blanks between the parts go, while the order of
  // the colours and their upper and lower case stay.
  const Case cases[] = {
      {"fontSize=30", "fontSize", "30"},
      {"fontSize=13.5", "fontSize", "13.5"},
      {"fontSize=014", "fontSize", "14"},
      {"fontSize=1", "fontSize", "1"},
      {"fontSize=200", "fontSize", "200"},
      {"lineHeight=1.25", "lineHeight", "1.25"},
      {"letterSpacing=-2", "letterSpacing", "-2"},
      {"fontFamily=Fira Code, monospace", "fontFamily", R"("Fira Code, monospace")"},
      {R"(fontFamily='My "Mono"', C:\fonts)", "fontFamily", R"("'My \"Mono\"', C:\\fonts")"},
      {"fontFamily=Ünïcode Mono=1", "fontFamily", R"("Ünïcode Mono=1")"},
      {"cursorStyle=bar", "cursorStyle", R"("bar")"},
      {"cursorStyle=underline", "cursorStyle", R"("underline")"},
      {"cursorBlink=false", "cursorBlink", "false"},
      {"scrollback=0", "scrollback", "0"},
      {"scrollback=1000000", "scrollback", "1000000"},
      {"theme={}", "theme", "{}"},
      {R"(theme= { "background" : "#101010", "foreground":"Wheat" ,"cursor":"#FfF", "red":"#ff000080"} )", "theme",
       R"({"background":"#101010","foreground":"Wheat","cursor":"#FfF","red":"#ff000080"})"},
      {R"(theme={"selectionBackground":"#abcd","brightWhite":"transparent"})", "theme",
       R"({"selectionBackground":"#abcd","brightWhite":"transparent"})"},
  };
  for (const Case& c : cases) {
    const Options options = Parse({"--client-option", c.arg});
    ASSERT_FALSE(options.exitCode.has_value()) << c.arg << ": " << options.message;
    // Comparing whole vectors also shows that each argument added exactly one option.
    EXPECT_EQ(options.clientOptions, (std::vector<ClientOption>{{c.key, c.json}})) << c.arg;
  }
  // Each spelling; a key given again keeps its place and takes the later value.
  const Options options =
      Parse({"--client-option=fontSize=20", "-client-option", "cursorBlink=true", "--client-option", "fontSize=22"});
  ASSERT_FALSE(options.exitCode.has_value()) << options.message;
  // fontSize comes first with its later value 22: the second use replaced the entry where it stood
  // and didn't move it to the end.
  EXPECT_EQ(ClientOptionsJson(options.clientOptions), R"({"fontSize":22,"cursorBlink":true})");
  EXPECT_TRUE(Parse({}).clientOptions.empty());
  // No options still give a valid, empty JSON object rather than an empty string.
  EXPECT_EQ(ClientOptionsJson({}), "{}");
}

// The value is judged while the command line is read, so a wrong one stops the program with a
// reason.
TEST(ParseOptions, ClientOptionsTheWidgetWouldNotTakeStopWithStatusOneAndOneLine) {
  struct Case {
    const char* arg;
    const char* says;
  };
  const Case cases[] = {
      {"fontSize", "KEY=VALUE"},
      {"", "KEY=VALUE"},
      {"=30", "no widget option"},
      {"fontsize=30", "no widget option is named \"fontsize\"; known are fontSize, fontFamily"},
      {"rendererType=dom", "no widget option"},
      {"font\nSize=3", "\"font?Size\""},
      {"fontSize=", "not a number from 1 to 200"},
      {"fontSize=0", "fontSize"},
      {"fontSize=0.5", "fontSize"},
      {"fontSize=201", "fontSize"},
      {"fontSize=-3", "fontSize"},
      {"fontSize=1e2", "fontSize"},
      {"fontSize=nan", "fontSize"},
      {"fontSize=inf", "fontSize"},
      {"fontSize=+3", "fontSize"},
      {"fontSize=30px", "fontSize"},
      {"lineHeight=0.9", "lineHeight"},
      {"letterSpacing=1.5", "whole pixels"},
      {"fontFamily=", "fontFamily"},
      {"fontFamily=Mono\nSans", "fontFamily"},
      {"fontFamily=Mono\x7f", "fontFamily"},
      {"fontFamily=\xff\xfe", "fontFamily"},
      {"cursorStyle=beam", "block, underline or bar"},
      {"cursorStyle=Block", "cursorStyle"},
      {"cursorBlink=yes", "true or false"},
      {"cursorBlink=1", "cursorBlink"},
      {"scrollback=-1", "scrollback"},
      {"scrollback=1000001", "scrollback"},
      {"scrollback=1.0", "scrollback"},
      {"theme=", "JSON object"},
      {"theme=#000", "JSON object"},
      {R"(theme={"background":"#000",})", "JSON object"},
      {R"(theme={"background":"#000"}x)", "JSON object"},
      {R"(theme={"background":"#000")", "JSON object"},
      {R"(theme={background:"#000"})", "JSON object"},
      {R"(theme={"background":0})", "JSON object"},
      {R"(theme={"background":"\u0023000"})", "JSON object"},
      {R"(theme={"background":"#00"})", "\"background\" is not a colour"},
      {R"(theme={"background":"#00000g"})", "not a colour"},
      {R"(theme={"background":"notacolour"})", "not a colour"},
      {R"x(theme={"background":"rgb(0,0,0)"})x", "not a colour"},
      {"theme={\"background\":\"red\n\"}", "not a colour"},
      {R"(theme={"Background":"#000"})", "no theme colour is named \"Background\""},
      {R"(theme={"extendedAnsi":"#000"})", "no theme colour"},
      {R"(theme={"red":"#000","red":"#111"})", "\"red\" is given twice"},
  };
  for (const Case& c : cases) {
    const Options options = Parse({"--client-option", c.arg});
    ASSERT_TRUE(options.exitCode.has_value()) << c.arg;
    EXPECT_EQ(*options.exitCode, 1) << c.arg;
    EXPECT_NE(options.message.find(c.says), std::string::npos) << c.arg << ": " << options.message;
    // Holds for the rows with a newline in the key as well, so the message must not repeat such
    // input raw.
    EXPECT_EQ(options.message.find('\n'), options.message.size() - 1) << options.message;
  }
}

// Status 0 marks a stop that isn't an error. The exact comparison also rules out a usage text
// after the version.
TEST(ParseOptions, VersionPrintsOneLine) {
  const Options options = Parse({"--version"});
  ASSERT_TRUE(options.exitCode.has_value());
  EXPECT_EQ(*options.exitCode, 0);
  EXPECT_EQ(options.message, "xterm-server " XTERM_VERSION "\n");
}

TEST(ParseOptions, HelpPrintsUsage) {
  // "-h" is a name of its own, while "--help" and "-help" are one name with two or one dashes.
  for (const char* flag : {"-h", "--help", "-help"}) {
    const Options options = Parse({flag});
    ASSERT_TRUE(options.exitCode.has_value());
    EXPECT_EQ(*options.exitCode, 0);
    // Looks for text from the description of --port, so the whole usage may be reworded around it
    // without breaking this test.
    EXPECT_NE(options.message.find("http server port"), std::string::npos);
  }
}

}  // namespace
TEST(ParseOptions, TakesAnAuditLogFileOrStandardError) {
  const struct {
    std::vector<const char*> args;
    std::string auditLog;
  } cases[] = {
      {{"--audit-log", "/var/log/xterm-server/audit.log"}, "/var/log/xterm-server/audit.log"},
      {{"-audit-log=-"}, "-"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    const Options options = Parse(c.args);
    ASSERT_FALSE(options.exitCode.has_value()) << options.message;
    EXPECT_EQ(options.auditLog, c.auditLog);
  }
  for (const std::vector<const char*>& args : {std::vector<const char*>{"--audit-log="}, {"--audit-log"}}) {
    EXPECT_EQ(Parse(args).exitCode, 2) << args.front();
  }
}

TEST(ParseOptions, TakesTheMetricsListenerAsAnAddressAndAPort) {
  const struct {
    const char* value;
    const char* address;
    unsigned short port;
  } good[] = {
      {"127.0.0.1:9101", "127.0.0.1", 9101},
      {"[::1]:9101", "::1", 9101},
      {"0.0.0.0:1", "0.0.0.0", 1},
      {"[fe80::1%lo]:65535", "fe80::1%lo", 65535},
  };
  for (const auto& c : good) {
    const Options options = Parse({"--metrics", c.value});
    ASSERT_FALSE(options.exitCode.has_value()) << c.value << ": " << options.message;
    ASSERT_TRUE(options.metrics.has_value()) << c.value;
    EXPECT_EQ(options.metrics->address().to_string(), c.address);
    EXPECT_EQ(options.metrics->port(), c.port);
  }
  EXPECT_FALSE(Parse({}).metrics.has_value());
  for (const char* bad : {"localhost:9101", "::1:9101", "[::1]", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:65536",
                          "[127.0.0.1]:9101", ":9101", "127.0.0.1:x", "", "[::1]:9101x"}) {
    const Options options = Parse({"--metrics", bad});
    EXPECT_EQ(options.exitCode, 2) << bad;
    EXPECT_NE(options.message.find("-metrics"), std::string::npos) << bad;
  }
}

}  // namespace xterm
